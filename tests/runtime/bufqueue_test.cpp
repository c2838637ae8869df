/*
 * Checks a byte queue built from pieces that are copied in, handed over, merely referenced or
 * slices of a counted shared buffer. The main test drives random operations on a queue and on a
 * plain string side by side and compares the two after each step. The others follow shared-buffer
 * reference counts through put, peek, consume, move and fini, and compare CRCs and iterated spans
 * with flat bytes over every range of a small queue. Referenced bytes must stay alive and
 * unchanged until the queue has copied or dropped them, and the tests arrange their storage around
 * that rule.
 */
#include "runtime/bufqueue.h"

#include "runtime/evl_alloc.h"
#include "runtime/evl_crc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Each character keeps the low 8 bits of a random number, so zero bytes occur and the data cannot
// be handled as C strings.
std::string random_string(std::mt19937 &rng, size_t n) {
    std::string s(n, 0);
    for (auto &c : s)
        c = char(rng());
    return s;
}

std::string contents(const bufqueue *q, size_t offset = 0, size_t len = SIZE_MAX) {
    // The expected length is clamped to what lies behind the offset: with 10 bytes queued, offset
    // 8 and length 5 give 2, and offset 12 gives 0. The inner min keeps the unsigned subtraction
    // from wrapping when the offset is past the end.
    std::string s(std::min(len, bufqueue_len(q) - std::min(offset, bufqueue_len(q))), 0);
    EXPECT_EQ(bufqueue_peek(q, offset, s.data(), s.size()), s.size());
    return s;
}

// Live bytes of the queue's own allocations (pieces and copies).
int64_t bufqueue_bytes() {
    int64_t n = 0;
    for (const auto &a : evl_alloc_accounts())
        if (a.name.rfind("bufqueue.cpp:", 0) == 0)
            n += a.bytes;
    return n;
}

// Lets a unique_ptr own exactly one reference; destroying it drops that reference, and the buffer
// lives on while a queue still holds others.
struct shbuf_deleter {
    void operator()(evl_shbuf *b) const { evl_shbuf_put(b); }
};
using shbuf_ref = std::unique_ptr<evl_shbuf, shbuf_deleter>;

// A queue and a std::string model of its content, changed side by side.
class bufqueue_model {
  public:
    // The seed fixes the whole sequence of operations and data, so a failing seed can be replayed.
    explicit bufqueue_model(uint32_t seed) : rng_(seed) {}
    // The queues are emptied in the body, before the members are destroyed, because their pieces
    // may still point into the strings of referenced_.
    ~bufqueue_model() {
        bufqueue_fini(&q_);
        bufqueue_fini(&other_);
    }

    // Appends the same random bytes to a queue and to its model, choosing one of the four ways a
    // piece can enter. Lengths may be 0, so each way also has to cope with an empty put.
    void put(bufqueue *q, std::string &model) {
        std::string data = random_string(rng_, pick_len());
        switch (rng_() % 4) {
        case 0:
            bufqueue_put_copy(q, data.data(), data.size());
            break;
        case 1: {
            // The block may be up to 7 bytes larger than its data, so the queue has to go by the
            // length it is given and not by the size of the block.
            void *block = evl_malloc(data.size() + rng_() % 8);
            memcpy(block, data.data(), data.size());
            // The queue is handed only blocks that carry data; an empty one stays with the caller
            // and is freed here.
            if (data.empty())
                evl_free(block);
            else
                bufqueue_put_owned(q, block, data.size());
            break;
        }
        case 2:
            // Each string sits in its own heap object because the queue keeps a pointer to its
            // characters. Short strings store these inside the object, so a plain vector of
            // strings would move them when it grows.
            referenced_.push_back(std::make_unique<std::string>(data));
            __bufqueue_put_reference(q, referenced_.back()->data(), data.size());
            break;
        case 3: {
            // A slice in the middle of a larger shared buffer.
            size_t pad = rng_() % 16;
            // Padding of 0 to 15 bytes on both sides is filled with 0xEE, so a slice with a wrong
            // start or length brings foreign bytes into the content. The local reference ends with
            // this scope and leaves the queue's own to keep the buffer alive.
            shbuf_ref b(evl_shbuf_alloc(data.size() + 2 * pad));
            memset(evl_shbuf_data(b.get()), 0xEE, evl_shbuf_size(b.get()));
            memcpy(evl_shbuf_data(b.get()) + pad, data.data(), data.size());
            __bufqueue_put_shbuf(q, b.get(), evl_shbuf_data(b.get()) + pad, data.size());
            break;
        }
        }
        model += data;
    }

    // Performs one random operation on the queue and its model. Three of ten choices append, so
    // the queue tends to hold data for the others. A failed assertion returns from this method
    // only, and the caller has to test for it.
    void step() {
        switch (rng_() % 10) {
        case 0:
        case 1:
        case 2:
            put(&q_, model_);
            break;
        case 3: {
            // The range includes both 0 and the full length, so consuming nothing and emptying the
            // queue both occur.
            size_t n = rng_() % (model_.size() + 1);
            bufqueue_consume(&q_, n);
            model_.erase(0, n);
            break;
        }
        case 4: {
            // The buffer may be up to 19 bytes longer than the content; a pull then returns just
            // what there is.
            std::string out(rng_() % (model_.size() + 20), 0);
            size_t n = bufqueue_pull(&q_, out.data(), out.size());
            ASSERT_EQ(n, std::min(out.size(), model_.size()));
            ASSERT_EQ(out.substr(0, n), model_.substr(0, n));
            model_.erase(0, n);
            break;
        }
        case 5: {
            // Peeks may run past the end or start beyond it.
            size_t off = rng_() % (model_.size() + 10);
            size_t len = rng_() % (model_.size() + 10);
            std::string want = off < model_.size() ? model_.substr(off, len) : std::string();
            ASSERT_EQ(contents(&q_, off, len), want);
            break;
        }
        case 6: {
            // After this call no piece may depend on the caller's bytes. The other queue is empty
            // between steps, since cases 8 and 9 both end by moving it into this one, so its call
            // covers the empty case.
            __bufqueue_copy_referenced(&q_);
            __bufqueue_copy_referenced(&other_);
            // The caller may now reuse its bytes.
            for (auto &r : referenced_)
                memset(r->data(), 0x5A, r->size());
            // The overwritten strings are kept rather than freed, so a piece that still points at
            // them reads 0x5A and fails the comparison at the end of the step.
            retired_.insert(retired_.end(), std::make_move_iterator(referenced_.begin()),
                            std::make_move_iterator(referenced_.end()));
            referenced_.clear();
            break;
        }
        case 7: {
            // An empty model would make the modulo below divide by zero.
            if (model_.empty())
                break;
            size_t off = rng_() % model_.size();
            // The length runs from 0 up to the end: offset 4 of 10 bytes allows 0 to 6.
            size_t len = rng_() % (model_.size() - off + 1);
            ASSERT_EQ(bufqueue_crc32(&q_, off, len), evl_crc32(model_.data() + off, len));
            break;
        }
        case 8:
            // Build a second queue and append it.
            for (int i = int(rng_() % 3); i > 0; i--)
                put(&other_, other_model_);
            // A move appends the second queue to the first and leaves the second empty. With no
            // puts above, it moves an empty queue.
            bufqueue_move(&q_, &other_);
            model_ += other_model_;
            other_model_.clear();
            ASSERT_EQ(bufqueue_len(&other_), 0u);
            break;
        case 9:
            // Append this queue behind another one's pieces, then take the result back whole.
            put(&other_, other_model_);
            bufqueue_move(&other_, &q_);
            ASSERT_EQ(bufqueue_len(&q_), 0u);
            // The other queue's bytes come first: "ab" there and "cd" here give "abcd".
            model_ = other_model_ + model_;
            other_model_.clear();
            bufqueue_move(&q_, &other_);
            break;
        }
        ASSERT_EQ(bufqueue_len(&q_), model_.size());
        ASSERT_EQ(contents(&q_), model_);
    }

  private:
    // Picks one of four size classes before the length itself, so tiny pieces turn up as often as
    // ones of several thousand bytes.
    size_t pick_len() {
        switch (rng_() % 4) {
        case 0:
            return rng_() % 8;
        case 1:
            return rng_() % 100;
        case 2:
            return rng_() % 1000;
        default:
            return rng_() % 10000;
        }
    }

    std::mt19937 rng_;
    bufqueue q_{};  // zero-filled: a valid empty queue
    bufqueue other_{};
    std::string model_, other_model_;
    std::vector<std::unique_ptr<std::string>> referenced_;  // not yet copied by the queue
    std::vector<std::unique_ptr<std::string>> retired_;     // copied, then scribbled on
};

}  // namespace

TEST(Bufqueue, MatchesStringModel) {
    // The accounts cover the whole process, so the test compares against the level at its start
    // instead of zero.
    int64_t base = bufqueue_bytes();
    for (uint32_t seed = 1; seed <= 20; seed++) {
        SCOPED_TRACE(seed);
        {
            // The model lives in its own scope: its destructor must have emptied both queues
            // before the byte count below is read.
            bufqueue_model m(seed);
            for (int i = 0; i < 400; i++) {
                m.step();
                if (testing::Test::HasFatalFailure())
                    return;
            }
        }
        EXPECT_EQ(bufqueue_bytes(), base) << "owned memory is freed";
    }
}

TEST(Bufqueue, ShbufReferencesReturnToBaseline) {
    shbuf_ref b(evl_shbuf_alloc(300));
    uint8_t *d = evl_shbuf_data(b.get());
    for (int i = 0; i < 300; i++)
        d[i] = uint8_t(i);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d) % 16, 0u);
    ASSERT_EQ(evl_shbuf_refs(b.get()), 1);

    bufqueue q;
    bufqueue_init(&q);
    __bufqueue_put_shbuf(&q, b.get(), d, 100);
    __bufqueue_put_shbuf(&q, b.get(), d + 100, 100);
    // Of the puts so far, two have taken a reference; with the third non-empty slice below and the
    // creator's own that makes 4.
    __bufqueue_put_shbuf(&q, b.get(), d + 200, 0);  // nothing queued, no reference
    bufqueue_put_copy(&q, "xyz", 3);
    __bufqueue_put_shbuf(&q, b.get(), d + 200, 100);
    EXPECT_EQ(evl_shbuf_refs(b.get()), 4);

    const uint8_t *at = nullptr;
    // When the range lies within a single shared piece, the peek returns the buffer with an extra
    // reference for the caller, who has to put it back, and sets the pointer to the first byte.
    evl_shbuf *got = bufqueue_peek_shbuf(&q, 100, &at);
    ASSERT_EQ(got, b.get());
    EXPECT_EQ(at, d);
    EXPECT_EQ(evl_shbuf_refs(b.get()), 5);
    evl_shbuf_put(got);
    // Bytes 0 to 199 are adjacent in the same buffer, yet a request for 101 fails: pieces are not
    // joined even when they touch.
    EXPECT_EQ(bufqueue_peek_shbuf(&q, 101, &at), nullptr) << "spans two pieces";
    EXPECT_EQ(bufqueue_peek_shbuf(&q, 0, &at), nullptr);

    bufqueue_consume(&q, 150);  // first piece gone, second half consumed
    EXPECT_EQ(evl_shbuf_refs(b.get()), 3);
    // 50 of the second piece's bytes are left, starting at 150 in the buffer. The partly consumed
    // piece still holds its whole reference.
    got = bufqueue_peek_shbuf(&q, 50, &at);
    ASSERT_EQ(got, b.get());
    EXPECT_EQ(at, d + 150);
    evl_shbuf_put(got);

    bufqueue_consume(&q, 50);
    EXPECT_EQ(bufqueue_peek_shbuf(&q, 3, &at), nullptr) << "an owned piece";
    __bufqueue_copy_referenced(&q);  // leaves shared pieces alone
    EXPECT_EQ(evl_shbuf_refs(b.get()), 2);
    // The first 3 bytes are the copied "xyz"; behind them the last slice is unchanged.
    EXPECT_EQ(contents(&q, 3), std::string(reinterpret_cast<char *>(d) + 200, 100));

    bufqueue q2{};
    bufqueue_put_copy(&q2, "head", 4);
    bufqueue_move(&q2, &q);
    EXPECT_EQ(evl_shbuf_refs(b.get()), 2) << "a move keeps the references";
    bufqueue_fini(&q);
    bufqueue_fini(&q2);
    EXPECT_EQ(evl_shbuf_refs(b.get()), 1);
}

TEST(Bufqueue, WrappedShbufReleasedOnceByLastPut) {
    struct release_log {
        int calls = 0;
        void *data = nullptr;
    } rl;
    char mem[64];
    // Wrapping uses the caller's memory in place, and the callback receives the start of that
    // memory even though the queue holds a slice starting at byte 8.
    evl_shbuf *b = evl_shbuf_wrap(mem, sizeof(mem), [](void *data, void *arg) {
        auto *r = static_cast<release_log *>(arg);
        r->calls++;
        r->data = data;
    }, &rl);
    bufqueue q{};
    __bufqueue_put_shbuf(&q, b, mem + 8, 16);
    // Gives up the creator's reference, so from here on the queue's piece alone decides when the
    // release runs.
    evl_shbuf_put(b);
    EXPECT_EQ(rl.calls, 0) << "the queue still holds a reference";
    bufqueue_consume(&q, 16);
    EXPECT_EQ(rl.calls, 1);
    EXPECT_EQ(rl.data, mem);
    bufqueue_fini(&q);
    EXPECT_EQ(rl.calls, 1);
}

// Every range over a queue of mixed small pieces: the CRC and the iterator's
// spans agree with the flat bytes.
TEST(Bufqueue, CrcAndSpansOverRangesCrossingPieces) {
    std::mt19937 rng(77);
    std::string flat;
    bufqueue q{};
    shbuf_ref b(evl_shbuf_alloc(64));
    for (int i = 0; i < 64; i++)
        evl_shbuf_data(b.get())[i] = uint8_t(rng());
    const size_t sizes[] = {1, 7, 3, 64, 2, 13, 1, 40};
    std::vector<std::string> refs;
    // Room for all the strings is reserved up front: the queue points at their characters, and a
    // reallocation would move the short ones.
    refs.reserve(std::size(sizes));
    for (size_t i = 0; i < std::size(sizes); i++) {
        std::string s = random_string(rng, sizes[i]);
        if (i % 3 == 0) {
            refs.push_back(s);
            __bufqueue_put_reference(&q, refs.back().data(), s.size());
        } else if (i % 3 == 1) {
            // The model takes the bytes of the shared buffer instead of the random ones. Every
            // slice starts at its first byte, so several pieces refer to the same memory.
            s.assign(reinterpret_cast<char *>(evl_shbuf_data(b.get())), sizes[i]);
            __bufqueue_put_shbuf(&q, b.get(), evl_shbuf_data(b.get()), sizes[i]);
        } else {
            bufqueue_put_copy(&q, s.data(), s.size());
        }
        flat += s;
    }
    bufqueue_consume(&q, 1);  // the head no longer starts at a piece boundary
    flat.erase(0, 1);
    // Walks all pairs of offset and length over the 130 remaining bytes, 8646 ranges, including
    // the empty range at each offset and the one at the very end.
    for (size_t off = 0; off <= flat.size(); off++)
        for (size_t len = 0; off + len <= flat.size(); len++) {
            ASSERT_EQ(bufqueue_crc32(&q, off, len), evl_crc32(flat.data() + off, len))
                << "off " << off << " len " << len;
            std::string joined;
            size_t spans = 0;
            bufqueue_for_each(&q, off, len, [&](const uint8_t *p, size_t n) {
                // An assertion in the lambda leaves only the lambda; the comparison of the joined
                // bytes below then stops the test.
                ASSERT_GT(n, 0u);
                joined.append(reinterpret_cast<const char *>(p), n);
                spans++;
            });
            ASSERT_EQ(joined, flat.substr(off, len));
            // A range can touch each piece once at most, so there can be no more spans than puts.
            ASSERT_LE(spans, std::size(sizes));
        }
    bufqueue_fini(&q);
}

TEST(Bufqueue, SmallCopiesShareOnePiece) {
    bufqueue q{};
    std::string flat;
    for (int i = 0; i < 100; i++) {
        std::string s = "item" + std::to_string(i) + ";";
        bufqueue_put_copy(&q, s.data(), s.size());
        flat += s;
    }
    size_t spans = 0;
    // The open-ended length stops at the end of the queue. 100 copies add up to 690 bytes in fewer
    // than 5 spans, so small copies are appended to a piece that already exists.
    bufqueue_for_each(&q, 0, SIZE_MAX, [&](const uint8_t *, size_t) { spans++; });
    EXPECT_LT(spans, 5u);
    EXPECT_EQ(contents(&q), flat);
    bufqueue_fini(&q);
    EXPECT_EQ(bufqueue_len(&q), 0u);
    bufqueue_put_copy(&q, "again", 5);  // usable after fini
    EXPECT_EQ(contents(&q), "again");
    bufqueue_fini(&q);
}
