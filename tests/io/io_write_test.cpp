// The I/O object's write path: the write queue and its coroutine, request
// building, append and rewrite modes, syncs, sticky errors, object
// storage, and a fault test that fails the Nth back-end call.
#include "io/archive_io.h"
#include "io/archive_io_dir.h"
#include "io/archive_volume.h"
#include "io/page_cache.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_err.h"
#include "runtime/evl_misc.h"
#include "runtime/evl_timer.h"
#include "support/io_store_fixture.h"
#include "support/runtime_fixture.h"
#include "support/test_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <stdlib.h>

namespace {

// Request sizes in this file are worked out in these units. A page is 4096 bytes, so 256 pages
// make 1 MiB and 1024 pages make the 4 MiB that the tests expect as the largest single write.
constexpr uint64_t MiB = 1 << 20;

// A new page at `offset` whose payload names its offset.
ar_page *new_page(ar_io *io, uint64_t offset, uint8_t type = AR_PAGE_TYPE_DATA) {
    ar_page *p = nullptr;
    // The caller owns the returned page and has to wrap it in an ar_page_ref, as every use below
    // does.
    EXPECT_EQ(ar_page_alloc(io->fpi, &p, 1), 0);
    p->offset = offset;
    p->type = type;
    // The fill byte is the low eight bits of the page number: offset 0x5000 gives 5, but offset 1
    // MiB is page 256 and gives 0 again. It repeats every 256 pages, so it cannot identify a page
    // by itself.
    std::memset(p->buf + AR_PAGE_HDR_SIZE, int(uint8_t(offset >> 12)), AR_PAGE_PAYLOAD_SIZE);
    // The full offset overwrites the first eight payload bytes. This is the stamp that
    // expect_pages compares, so a page written to the wrong place is noticed even where the fill
    // byte is the same.
    std::memcpy(p->buf + AR_PAGE_HDR_SIZE, &offset, sizeof(offset));
    // The header is filled last, once offset, type and payload have their final values. Code that
    // changes the page after this point would leave the header describing older contents.
    ar_page_fill_header(p);
    return p;
}

// A request as the back end saw it.
struct seen_write {
    std::string file;  // base name
    uint64_t offset;
    uint64_t length;
    // Lets EXPECT_EQ compare whole vectors of requests, so that order and count are checked
    // together with the fields.
    bool operator==(const seen_write &o) const {
        return file == o.file && offset == o.offset && length == o.length;
    }
};

// GoogleTest finds this operator through the argument's namespace and uses it to print the
// requests of a failed comparison.
std::ostream &operator<<(std::ostream &os, const seen_write &w) {
    return os << "{" << w.file << ", " << w.offset << ", " << w.length << "}";
}

std::string base_name(const std::string &path) {
    size_t slash = path.rfind('/');
    // A path without a slash is returned whole. Otherwise the text after the last slash is kept,
    // so "/mem/x" gives "x" and expectations do not depend on the directory a store lives in.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Fixture: a runtime, a test back end over memory or over a local
// directory, and verbs on an I/O object bound to it.
class io_write_base : public io_store_fixture {
protected:
    void open_store(store_kind kind) { io_store_fixture::open_store(kind, "bk"); }

    // Queues `n` pages from `offset` with `tag`; returns the first failure.
    int queue(ar_io *io, uint64_t offset, uint64_t n, uint8_t tag = 0, uint8_t type = AR_PAGE_TYPE_DATA) {
        int first = 0;
        for (uint64_t i = 0; i < n; i++) {
            // The reference lives for one iteration, so this helper keeps no hold on a page after
            // queueing it. A test that wants to look at page->error later has to create the page
            // itself and keep its own ar_page_ref.
            ar_page_ref page(new_page(io, offset + i * AR_PAGE_SIZE, type));
            // The loop goes on after a failure, so all n pages are offered to the queue and the
            // first error code is the one returned. Zero means that the pages were accepted, not
            // that they have reached storage.
            int r = ar_page_write(io, tag, page.get());
            if (r && !first)
                first = r;
        }
        return first;
    }

    // Reads the pages [offset, offset + n pages) back through fresh handles
    // and checks that each is the one written there.
    void expect_pages(ar_io *io, uint64_t offset, uint64_t n) {
        ar_io_dir *dir = tb_->open_root();
        std::vector<uint8_t> buf(AR_PAGE_SIZE);
        for (uint64_t i = 0; i < n; i++) {
            uint64_t off = offset + i * AR_PAGE_SIZE;
            // Pages are addressed by archive offset, files by offset inside a volume. With a 6 MiB
            // split, archive offset 7 MiB lies in volume 1, which starts at 6 MiB, and is read at
            // 1 MiB of that file.
            ar_volume *vol = vol_find(io, off);
            char *fname = vol_file_name(name_.c_str(), vol->index);
            ar_io_file *f = nullptr;
            ASSERT_EQ(ar_io_dir_open_file(dir, fname, 0, &f, nullptr), 0) << fname;
            evl_free(fname);
            ASSERT_EQ(ar_io_file_pread(f, buf.data(), uint32_t(AR_PAGE_SIZE), off - vol->start, nullptr), int64_t(AR_PAGE_SIZE));
            EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
            // Verification takes the archive offset and not the position in the volume file, since
            // new_page built the header from the archive offset.
            ASSERT_EQ(ar_page_verify(buf.data(), AR_PAGE_SIZE, off, true), 0) << off;
            uint64_t stamp;
            std::memcpy(&stamp, buf.data() + AR_PAGE_HDR_SIZE, sizeof(stamp));
            ASSERT_EQ(stamp, off);
        }
        ar_io_dir_put(dir);
    }

    std::vector<seen_write> writes() {
        std::vector<seen_write> out;
        // Scans the whole log, so a test that loops over cases must clear the log or its earlier
        // requests show up again. Both write calls count; reads, opens and syncs are skipped.
        for (const test_call &c : tb_->log())
            if (c.op == test_op::pwritev || c.op == test_op::pwrite)
                out.push_back({base_name(c.path), c.offset, c.length});
        return out;
    }

    // Lets the other coroutines run until `done` or a bound of turns.
    static void settle(const std::function<bool()> &done) {
        // Running out of turns is not reported here. The caller has to check the awaited state
        // afterwards, or a stuck writer would go unnoticed at this point.
        for (int i = 0; i < 1000 && !done(); i++)
            evl_co_schedule();
    }
    static void turns(int n) {
        // Yields a fixed number of times with no condition. It serves to show that something does
        // not happen, where settle would have nothing to wait for.
        for (int i = 0; i < n; i++)
            evl_co_schedule();
    }

};

// ---------------------------------------------------------------------------
// On the memory and the local back end

class IoWriteStore : public store_suite<io_write_base> {
protected:
    IoWriteStore() : store_suite("bk") {}
};

TEST_P(IoWriteStore, PagesAreWrittenSyncedAndCounted) {
    co([&] {
        ar_io io;
        bind(&io, AR_MODE_APPEND);
        // 1027 pages are 1024 + 3: one full request of 4 MiB and a second of 12288 bytes. That
        // gives the two write requests expected below, covered by a single sync.
        EXPECT_EQ(queue(&io, 0, 1027), 0);
        EXPECT_EQ(ar_io_write_sync(&io), 0);
        expect_pages(&io, 0, 1027);
        EXPECT_EQ(writes(), (std::vector<seen_write>{{name_, 0, 4 * MiB}, {name_, 4 * MiB, 3 * AR_PAGE_SIZE}}));
        EXPECT_EQ(tb_->calls(test_op::sync), 1u);
        EXPECT_EQ(io.file_size, 1027 * AR_PAGE_SIZE);
        EXPECT_EQ(ar_io_get_bytes_written(&io), 1027 * AR_PAGE_SIZE);
        const ar_io_stats *st = ar_io_get_stats(&io);
        EXPECT_EQ(st->pages_written, 1027u);
        EXPECT_EQ(st->write_reqs, 2u);
        EXPECT_EQ(st->sync_reqs, 1u);

        // A sync with nothing written since syncs no volume.
        EXPECT_EQ(ar_io_write_sync(&io), 0);
        EXPECT_EQ(tb_->calls(test_op::sync), 1u);
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
    });
}

// Requests hold at most the largest write request and stop at volume ends;
// the volumes exist before data pages are written into them.
TEST_P(IoWriteStore, RequestsStopAtTheLargestWriteAndAtVolumeEnds) {
    if (GetParam() == store_kind::depot)
        GTEST_SKIP() << "one depot file per archive: no volumes";
    // A split of 0 means one volume. With 6 MiB, 16 MiB of pages fill volumes of 6, 6 and 4 MiB,
    // and each full volume takes a 4 MiB and a 2 MiB request because no request crosses into the
    // next file. With 1 MiB the volume end comes before the size limit, so each request is one
    // volume long and the last two pages go to volume 3.
    struct {
        uint64_t split;
        uint64_t pages;
        std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> expect;  // volume, offset in it, length
    } cases[] = {
        {0, 2048 + 1, {{0, 0, 4 * MiB}, {0, 4 * MiB, 4 * MiB}, {0, 8 * MiB, AR_PAGE_SIZE}}},
        {6 * MiB, 16 * MiB / AR_PAGE_SIZE,
         {{0, 0, 4 * MiB}, {0, 4 * MiB, 2 * MiB}, {1, 0, 4 * MiB}, {1, 4 * MiB, 2 * MiB}, {2, 0, 4 * MiB}}},
        {1 * MiB, 3 * MiB / AR_PAGE_SIZE + 2, {{0, 0, 1 * MiB}, {1, 0, 1 * MiB}, {2, 0, 1 * MiB}, {3, 0, 2 * AR_PAGE_SIZE}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.split);
        // A fresh name keeps the files of the previous case out of this one, and the cleared log
        // lets the counts below stand for this case alone.
        name_ = next_name("bk");
        tb_->clear_log();
        co([&] {
            ar_io io;
            bind(&io, AR_MODE_APPEND, c.split);
            EXPECT_EQ(queue(&io, 0, c.pages), 0);
            EXPECT_EQ(ar_io_write_sync(&io), 0);
            std::vector<seen_write> expect;
            for (auto [vol, off, len] : c.expect) {
                char *f = vol_file_name(name_.c_str(), vol);
                expect.push_back({f, off, len});
                evl_free(f);
            }
            EXPECT_EQ(writes(), expect);
            // Volumes are numbered from 0, so the last expected index plus one is the count. In
            // the 6 MiB case the last request is in volume 2, which makes three volumes and,
            // below, three syncs.
            EXPECT_EQ(vol_count(&io), std::get<0>(c.expect.back()) + 1);
            EXPECT_EQ(tb_->calls(test_op::sync), uint64_t(vol_count(&io)));
            expect_pages(&io, 0, c.pages);
            EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
        });
    }
}

// The Nth call of an operation fails (once, or from then on) for N = 1,
// 2, ... until a run sees no fault. Every result is success or the
// injected error; once a write or sync was lost nothing reports success
// again; a run without fault finds every page on storage.
TEST_P(IoWriteStore, FaultOnTheNthCallIsReportedAndNeverHidden) {
    for (test_op op : {test_op::pwritev, test_op::sync, test_op::open_file}) {
        for (bool sticky : {false, true}) {
            for (uint32_t mode : {AR_MODE_APPEND, AR_MODE_REWRITE}) {
                if (mode == AR_MODE_REWRITE && GetParam() == store_kind::depot)
                    continue;  // append-only storage
                // Starts as true so that the first run happens. The loop ends with the first run
                // in which the Nth call was never reached, which means that every earlier call of
                // the operation has had its turn to fail.
                bool fault_seen = true;
                for (uint64_t nth = 1; fault_seen; nth++) {
                    SCOPED_TRACE(std::string(test_op_name(op)) + " #" + std::to_string(nth) +
                                 (sticky ? " from then on" : " once") + " in " + ar_mode_to_string(mode));
                    // Bounds the search: if the fault kept firing for ever larger N, the test
                    // stops here instead of looping without end.
                    ASSERT_LT(nth, 50u);
                    name_ = next_name("bk");
                    tb_->clear_faults();
                    tb_->clear_log();
                    tb_->fail(op, nth, EVL_EIO, sticky);
                    // Each step's result, and whether the fault had fired by
                    // the time it returned.
                    std::vector<std::pair<int, bool>> steps;
                    // Looks in the log for a call that really returned the injected error, because
                    // arming a fault does not mean that it was reached. The back end reports
                    // negative EVL codes, while the I/O object's results are AR_E codes.
                    auto fired = [&] {
                        for (const test_call &c : tb_->log())
                            if (c.op == op && c.result == -EVL_EIO)
                                return true;
                        return false;
                    };
                    // The argument is evaluated before the body runs, so fired() is asked after
                    // the operation has returned. The stored flag therefore covers faults that hit
                    // during the step itself.
                    auto step = [&](int r) { steps.emplace_back(r, fired()); };
                    std::vector<bool> is_sync;
                    co([&] {
                        ar_io io;
                        // A 4 MiB split spreads the 10 MiB of this run over three volumes. The
                        // first batch ends in the middle of volume 1 and the second continues
                        // there, so the run both reopens work on a volume that was already synced
                        // and creates a new one.
                        bind(&io, mode, 4 * MiB);
                        step(queue(&io, 0, 6 * MiB / AR_PAGE_SIZE));
                        step(ar_io_write_sync(&io));
                        step(queue(&io, 6 * MiB, 4 * MiB / AR_PAGE_SIZE));
                        step(ar_io_write_sync(&io));
                        // Nothing new is queued before this sync. It must still repeat an earlier
                        // error and not succeed for lack of work.
                        step(ar_io_write_sync(&io));
                        // Runs parallel to steps: entry i says whether step i was a sync. Adding
                        // or moving a step above means changing this list too.
                        is_sync = {false, true, false, true, true};
                        fault_seen = fired();
                        // An armed fault may still be waiting for its call, for example an Nth
                        // open_file that the writes did not reach. Left in place it could strike
                        // the opens made by expect_pages and fail a run that was counted as free
                        // of faults.
                        tb_->clear_faults();
                        if (steps.back().first == 0)
                            expect_pages(&io, 0, 10 * MiB / AR_PAGE_SIZE);
                        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
                    });
                    int first_error = 0;
                    for (size_t i = 0; i < steps.size(); i++) {
                        auto [r, fault_before] = steps[i];
                        EXPECT_TRUE(r == 0 || r == AR_E_IO) << "step " << i << ": " << r;
                        if (first_error) {
                            EXPECT_EQ(r, first_error) << "step " << i << ": success after a lost write";
                        }
                        // Only syncs are held to this. A queue step may return 0 although the
                        // fault has fired, since its last page can have been accepted before the
                        // failure became known.
                        if (is_sync[i] && fault_before) {
                            EXPECT_EQ(r, AR_E_IO) << "step " << i << ": sync hides a lost write";
                        }
                        if (r && !first_error)
                            first_error = r;
                    }
                    // Checks both directions: a fault that fired must show up in at least one
                    // step, and an error must not appear in a run without a fault.
                    EXPECT_EQ(first_error != 0, fault_seen);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(IoWriteOn, IoWriteStore, every_store(), store_case_name);

// ---------------------------------------------------------------------------
// On the memory back end

class IoWrite : public io_write_base {
protected:
    void SetUp() override {
        io_write_base::SetUp();
        open_store(store_kind::memory);
    }
};

// Append mode issues one request at a time in queue order; rewrite mode
// hands the writer role on, so every built request is in flight at once.
TEST_F(IoWrite, AppendKeepsOneRequestInFlightRewriteSeveral) {
    // Twelve MiB are queued, which is three full requests. With the back end holding the writes,
    // append mode shows 4 MiB in progress and 8 MiB queued, while rewrite mode shows 12 MiB in
    // progress and nothing queued.
    struct {
        uint32_t mode;
        uint32_t in_flight;
    } cases[] = {{AR_MODE_APPEND, 1}, {AR_MODE_REWRITE, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(ar_mode_to_string(c.mode));
        name_ = next_name("bk");
        tb_->clear_log();
        co([&] {
            ar_io io;
            bind(&io, c.mode);
            tb_->block(test_op::pwritev);
            EXPECT_EQ(queue(&io, 0, 3 * 1024), 0);
            settle([&] { return tb_->blocked(test_op::pwritev) >= c.in_flight; });
            // settle stops as soon as the expected number is reached. The extra turns give a
            // surplus request time to appear, so the equality below is also an upper limit.
            turns(50);
            EXPECT_EQ(tb_->blocked(test_op::pwritev), c.in_flight);
            EXPECT_EQ(io.in_progress, c.in_flight * 4 * MiB);
            EXPECT_EQ(io.write_bytes, (3 - c.in_flight) * 4 * MiB);
            tb_->release(test_op::pwritev);
            EXPECT_EQ(ar_io_write_sync(&io), 0);
            std::vector<seen_write> w = writes();
            ASSERT_EQ(w.size(), 3u);
            // Order is compared in append mode only. In rewrite mode the requests are in flight
            // together, so just their number and the pages on storage are checked.
            if (c.mode == AR_MODE_APPEND) {
                EXPECT_EQ(w, (std::vector<seen_write>{{name_, 0, 4 * MiB}, {name_, 4 * MiB, 4 * MiB},
                                                     {name_, 8 * MiB, 4 * MiB}}));
            }
            expect_pages(&io, 0, 3 * 1024);
            EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
        });
    }
}

// A barrier orders requests only where they may complete out of order.
TEST_F(IoWrite, BarrierSyncsInRewriteModeOnly) {
    struct {
        uint32_t mode;
        uint64_t syncs;
    } cases[] = {{AR_MODE_APPEND, 0}, {AR_MODE_REWRITE, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(ar_mode_to_string(c.mode));
        name_ = next_name("bk");
        tb_->clear_log();
        co([&] {
            ar_io io;
            bind(&io, c.mode);
            EXPECT_EQ(queue(&io, 0, 8), 0);
            EXPECT_EQ(ar_io_write_barrier(&io), 0);
            EXPECT_EQ(tb_->calls(test_op::sync), c.syncs);
            // In append mode all eight pages, 32768 bytes, are still queued after the barrier
            // returns. In rewrite mode the queue has been drained and one sync issued.
            EXPECT_EQ(io.write_bytes, c.mode == AR_MODE_APPEND ? 8 * AR_PAGE_SIZE : 0) << "append mode does not wait";
            EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
        });
    }
}

TEST_F(IoWrite, MetadataPagesAreWrittenBeforeData) {
    co([&] {
        ar_io io;
        bind(&io, AR_MODE_REWRITE);
        io.data_meta_boundary = 16 * MiB;
        // Data is queued first on purpose, so that writing in queue order would fail the test.
        // These 1028 pages make two requests, 4 MiB and four pages, and the metadata adds the
        // third.
        EXPECT_EQ(queue(&io, 16 * MiB, 1024 + 4), 0);
        EXPECT_EQ(queue(&io, 0, 4, 0, AR_PAGE_TYPE_LSM_LEAF), 0);
        EXPECT_EQ(io.meta_bytes, 4 * AR_PAGE_SIZE);
        EXPECT_EQ(ar_io_write_sync(&io), 0);
        std::vector<seen_write> w = writes();
        ASSERT_EQ(w.size(), 3u);
        // Only the first place is fixed. Rewrite mode may have the two data requests in flight
        // together, so their order is not checked.
        EXPECT_EQ(w[0], (seen_write{name_, 0, 4 * AR_PAGE_SIZE}));
        expect_pages(&io, 0, 4);
        expect_pages(&io, 16 * MiB, 1024 + 4);
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
    });
}

// With directory flag 0x40 a request holds pages of one write tag only.
TEST_F(IoWrite, OneTagPerWriteSplitsRequestsAtTagChanges) {
    struct {
        uint32_t flags;
        std::vector<seen_write> expect;
    } cases[] = {
        {AR_DIR_VOLUMES, {{"", 0, 4 * AR_PAGE_SIZE}}},
        {AR_DIR_VOLUMES | AR_DIR_ONE_TAG_PER_WRITE, {{"", 0, 2 * AR_PAGE_SIZE}, {"", 2 * AR_PAGE_SIZE, 2 * AR_PAGE_SIZE}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.flags);
        name_ = next_name("bk");
        tb_->clear_log();
        tb_->set_dir_flags(c.flags);
        co([&] {
            ar_io io;
            bind(&io, AR_MODE_APPEND);
            // Two pages with tag 3 are followed by two adjoining pages with tag 0. Without the
            // flag they form one request of 16384 bytes; with it the tag change cuts them into two
            // of 8192.
            EXPECT_EQ(queue(&io, 0, 2, 3), 0);
            EXPECT_EQ(queue(&io, 2 * AR_PAGE_SIZE, 2, 0), 0);
            EXPECT_EQ(ar_io_write_sync(&io), 0);
            // The expected file name can only be filled in here, because each case gets a new name
            // inside the loop. This is also why the cases are iterated by non-const reference.
            for (auto &e : c.expect)
                e.file = name_;
            EXPECT_EQ(writes(), c.expect);
            EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
        });
    }
}

TEST_F(IoWrite, ShortWriteFailsAsOutOfSpaceAndStaysSticky) {
    log_capture cap;
    co([&] {
        ar_io io;
        bind(&io, AR_MODE_APPEND);
        tb_->short_io(test_op::pwritev, 1, 100);
        // The test keeps its own reference so that the error stored on the page can be read after
        // the writer has finished with it.
        ar_page_ref first(new_page(&io, 0));
        // Queueing succeeds because the write has not been tried yet. The short result, 100 of
        // 4096 bytes, comes to light in the sync that follows.
        EXPECT_EQ(ar_page_write(&io, 0, first.get()), 0);
        EXPECT_EQ(ar_io_write_sync(&io), AR_E_NO_SPACE);
        EXPECT_EQ(first->error.load(), AR_E_NO_SPACE);
        std::string line = "io#" + std::to_string(io.nr) +
                           ": partial write 100/4096 to 0 result replaced with out of space error=-5006";
        EXPECT_EQ(cap.count(line, EVL_LOG_WARN), 1u);
        EXPECT_EQ(cap.count("io#" + std::to_string(io.nr) + ": write 4096 err -5006, offs 0", EVL_LOG_ERR), 1u);

        ar_page_ref later(new_page(&io, AR_PAGE_SIZE));
        // Once the sticky error is set, a new page is refused at once. The code is both returned
        // and stored on the page, so a holder of the page alone can see it too.
        EXPECT_EQ(ar_page_write(&io, 0, later.get()), AR_E_NO_SPACE);
        EXPECT_EQ(later->error.load(), AR_E_NO_SPACE);
        EXPECT_EQ(ar_io_write_sync(&io), AR_E_NO_SPACE);
        EXPECT_EQ(tb_->calls(test_op::sync), 0u) << "no volume is synced over a lost write";
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
    });
}

// A write that fails while a sync drains is that sync's result, the sticky
// error, and the result of every later write and sync.
TEST_F(IoWrite, WriteFailureDuringDrainIsTheSyncResult) {
    struct {
        int evl_err;
        int code;
    } cases[] = {{EVL_EIO, AR_E_IO}, {EVL_ENOSPC, AR_E_NO_SPACE}, {EVL_EACCES, AR_E_ACCESS}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.evl_err);
        name_ = next_name("bk");
        tb_->clear_faults();
        co([&] {
            ar_io io;
            bind(&io, AR_MODE_APPEND);
            tb_->fail(test_op::pwritev, 2, c.evl_err);
            EXPECT_EQ(queue(&io, 0, 1024 + 2), 0);  // one request at the kick, one at the drain
            EXPECT_EQ(ar_io_write_sync(&io), c.code);
            // Two forms of the error are kept: write_error holds the translated AR_E code that
            // callers get, while last_error holds the back end's own EVL code.
            EXPECT_EQ(io.write_error, c.code);
            EXPECT_EQ(io.last_error.code, c.evl_err) << "the back end's details are kept";
            EXPECT_EQ(queue(&io, 1026 * AR_PAGE_SIZE, 1), c.code);
            EXPECT_EQ(ar_io_write_sync(&io), c.code);
            ar_error err;
            ar_error_init(&err);
            // ar_io_fini returns 0 even though the object failed earlier. The details travel
            // through the error argument, which has to be initialized before the call and released
            // after it.
            EXPECT_EQ(ar_io_fini(&io, &err), 0);
            EXPECT_EQ(err.code, c.evl_err);
            ar_error_fini(&err);
        });
    }
}

// Out of space may give way to a later different error of a request that
// was in flight beside it; no other sticky error is replaced.
TEST_F(IoWrite, OutOfSpaceGivesWayToAnotherErrorInFlight) {
    co([&] {
        ar_io io;
        bind(&io, AR_MODE_REWRITE);
        tb_->short_io(test_op::pwritev, 1, 100);
        tb_->fail(test_op::pwritev, 2, EVL_EIO);
        // Holding both writes lets the second be issued before the first one's short result
        // becomes the sticky error. In append mode the second would not start until the first was
        // done, so this needs rewrite mode.
        tb_->block(test_op::pwritev);
        EXPECT_EQ(queue(&io, 0, 2 * 1024), 0);
        settle([&] { return tb_->blocked(test_op::pwritev) >= 2; });
        ASSERT_EQ(tb_->blocked(test_op::pwritev), 2u);
        tb_->release(test_op::pwritev);
        EXPECT_EQ(ar_io_write_sync(&io), AR_E_IO);
        EXPECT_EQ(io.write_error, AR_E_IO);
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
    });
}

TEST_F(IoWrite, FailedSyncIsStickyAndLogged) {
    log_capture cap;
    co([&] {
        ar_io io;
        bind(&io, AR_MODE_APPEND);
        tb_->fail(test_op::sync, 1, EVL_EIO);
        EXPECT_EQ(queue(&io, 0, 3), 0);
        EXPECT_EQ(ar_io_write_sync(&io), AR_E_IO);
        EXPECT_EQ(cap.count("io#" + std::to_string(io.nr) + ": sync result -5005", EVL_LOG_ERR), 1u);
        EXPECT_EQ(ar_io_write_sync(&io), AR_E_IO);
        // The count stays at one: the second sync returned the stored error without calling the
        // back end again.
        EXPECT_EQ(tb_->calls(test_op::sync), 1u);
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
    });
}

TEST_F(IoWrite, KickThresholdStartsTheWriterAndBoundsTheRoom) {
    co([&] {
        ar_io io;
        bind(&io, AR_MODE_APPEND);
        // Four pages are 16384 bytes. Three queued pages, 12288 bytes, stay below that and leave
        // room; the fourth reaches the threshold, which uses up the room and wakes the writer
        // without a sync.
        io.kick_threshold = 4 * AR_PAGE_SIZE;
        EXPECT_EQ(queue(&io, 0, 3), 0);
        EXPECT_TRUE(ar_io_write_has_room(&io));
        turns(20);
        EXPECT_TRUE(writes().empty()) << "below the threshold pages wait";
        EXPECT_EQ(queue(&io, 3 * AR_PAGE_SIZE, 1), 0);
        EXPECT_FALSE(ar_io_write_has_room(&io));
        // Both conditions are needed. Bytes leave write_bytes when their request is put in flight,
        // so an empty queue alone can still have a write under way.
        settle([&] { return io.write_bytes == 0 && !io.in_progress; });
        EXPECT_EQ(writes(), (std::vector<seen_write>{{name_, 0, 4 * AR_PAGE_SIZE}}));
        EXPECT_TRUE(ar_io_write_has_room(&io));
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
    });
}

TEST_F(IoWrite, WriteDoneCallbackFollowsEveryCompletion) {
    // The callback below captures nothing and can therefore reach only a variable with static
    // storage. It is reset on entry because a static keeps its value if the test is run repeatedly
    // in one process.
    static int calls;
    calls = 0;
    co([&] {
        ar_io io;
        bind(&io, AR_MODE_APPEND);
        io.write_done_cb = [](ar_io *) { calls++; };
        EXPECT_EQ(queue(&io, 0, 2048 + 1), 0);
        EXPECT_EQ(ar_io_write_sync(&io), 0);
        // 2049 pages make requests of 4 MiB, 4 MiB and one page, hence three completions.
        EXPECT_EQ(calls, 3);
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
    });
}

TEST_F(IoWrite, CanceledObjectFailsQueuedWritesWithCanceled) {
    co([&] {
        ar_io io;
        bind(&io, AR_MODE_APPEND);
        ar_page_ref page(new_page(&io, 0));
        // The page is queued before the cancel, so it was accepted normally. The cancel still
        // reaches it: the next sync fails it with the canceled code and no write gets to the back
        // end.
        EXPECT_EQ(ar_page_write(&io, 0, page.get()), 0);
        ar_io_cancel(&io);
        EXPECT_EQ(ar_io_is_canceled(&io), AR_E_CANCELED);
        EXPECT_EQ(ar_io_write_sync(&io), AR_E_CANCELED);
        EXPECT_EQ(page->error.load(), AR_E_CANCELED);
        EXPECT_TRUE(writes().empty());
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
    });
}

// Rewrite mode with directory flag 0x100 extends volume files in 128 MiB
// steps, at most to the split size.
TEST_F(IoWrite, RewriteModeGrowsVolumeFilesAhead) {
    log_capture cap;
    tb_->set_dir_flags(AR_DIR_VOLUMES | AR_DIR_GROW_AHEAD);
    struct {
        uint64_t split;
        uint64_t grown;
    } cases[] = {{0, 128 * MiB}, {64 * MiB, 64 * MiB}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.split);
        name_ = next_name("bk");
        tb_->clear_log();
        co([&] {
            ar_io io;
            bind(&io, AR_MODE_REWRITE, c.split);
            EXPECT_EQ(queue(&io, 0, 2), 0);
            EXPECT_EQ(ar_io_write_sync(&io), 0);
            // The recorded size is the grown one and not the 8192 bytes written. Without a split
            // it is the full 128 MiB step; a 64 MiB split caps the step at 64 MiB.
            EXPECT_EQ(io.file_size, c.grown);
            EXPECT_EQ(tb_->calls(test_op::truncate), 1u);
            EXPECT_EQ(cap.count("io#" + std::to_string(io.nr) + ": increased vol 0 size to " + std::to_string(c.grown),
                                EVL_LOG_DEBUG9),
                      1u);
            // Writes inside the grown size do not grow again.
            EXPECT_EQ(queue(&io, 2 * AR_PAGE_SIZE, 2), 0);
            EXPECT_EQ(ar_io_write_sync(&io), 0);
            EXPECT_EQ(tb_->calls(test_op::truncate), 1u);
            EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
        });
    }
    tb_->fail(test_op::truncate, 1, EVL_ENOSPC);
    name_ = next_name("bk");
    co([&] {
        ar_io io;
        bind(&io, AR_MODE_REWRITE);
        // Queueing the page succeeds, and the failed growth becomes the result of the sync. The
        // size in the expected message is 128 * 1048576 = 134217728.
        EXPECT_EQ(queue(&io, 0, 1), 0);
        EXPECT_EQ(ar_io_write_sync(&io), AR_E_NO_SPACE);
        EXPECT_EQ(cap.count("io#" + std::to_string(io.nr) + ": failed to increase vol 0 size to 134217728 evl_err=-5",
                            EVL_LOG_ERR),
                  1u);
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
    });
}

// Object storage: one object per request, closed after it by the closing
// coroutine; a failed close of a written object fails the next sync.
TEST_F(IoWrite, ObjectStorageWritesOneObjectPerRequest) {
    tb_->set_dir_flags(AR_DIR_OBJECT_STORAGE | AR_DIR_UNLINK_OPEN);
    co([&] {
        ar_io_dir *root = tb_->open_root();
        // The archive is a directory of objects in this mode, so the directory is made before the
        // I/O object is bound to it.
        ASSERT_EQ(ar_io_dir_mkdir(root, name_.c_str(), nullptr), 0);
        ar_io_dir_put(root);
        ar_io io;
        bind(&io, AR_MODE_APPEND, 1 * MiB);
        EXPECT_EQ(io.kick_threshold, 1 * MiB);
        EXPECT_EQ(queue(&io, 0, 2 * 256 + 128), 0);
        EXPECT_EQ(ar_io_write_sync(&io), 0);
        // Objects are named by their first page number in hexadecimal. The one at 1 MiB starts at
        // page 256, which is 0x100, and the one at 2 MiB at page 512, 0x200. The 640 queued pages
        // leave 128 for the last object, 512 KiB.
        EXPECT_EQ(writes(), (std::vector<seen_write>{{"0000000000000", 0, 1 * MiB},
                                                     {"0000000000100", 0, 1 * MiB},
                                                     {"0000000000200", 0, 512 * 1024}}));
        EXPECT_EQ(tb_->calls(test_op::close), 3u);
        EXPECT_EQ(tb_->calls(test_op::sync), 0u);
        // The sync returns after the closing coroutine is done with the three objects, which
        // matters because a close can still report a lost write.
        EXPECT_TRUE(io.vols_closing.empty());
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
    });
}

TEST_F(IoWrite, FailedCloseOfAWrittenObjectFailsTheSync) {
    log_capture cap;
    tb_->set_dir_flags(AR_DIR_OBJECT_STORAGE | AR_DIR_UNLINK_OPEN);
    co([&] {
        ar_io_dir *root = tb_->open_root();
        ASSERT_EQ(ar_io_dir_mkdir(root, name_.c_str(), nullptr), 0);
        ar_io_dir_put(root);
        ar_io io;
        bind(&io, AR_MODE_APPEND, 1 * MiB);
        // The write itself succeeds and only the close fails, so the sync has to collect close
        // results to see the loss. The message prints the volume index as 4294967295, the largest
        // 32-bit unsigned value.
        tb_->fail(test_op::close, 1, EVL_EIO);
        EXPECT_EQ(queue(&io, 0, 256), 0);
        EXPECT_EQ(ar_io_write_sync(&io), AR_E_IO);
        EXPECT_EQ(cap.count("close volume 4294967295 opened for write failed with error -5005", EVL_LOG_ERR), 1u);
        EXPECT_EQ(io.last_error.code, EVL_EIO);
        EXPECT_EQ(ar_io_write_sync(&io), AR_E_IO);
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
    });
}

TEST_F(IoWrite, DumpsShowQueueAndCounters) {
    log_capture cap;
    co([&] {
        ar_io io;
        bind(&io, AR_MODE_APPEND);
        EXPECT_EQ(queue(&io, 0, 3), 0);
        std::string io_nr = "io#" + std::to_string(io.nr) + ": ";
        ar_io_dump(EVL_LOG_INFO, &io);
        EXPECT_EQ(cap.count(io_nr + "mode=append path=/mem/" + name_, EVL_LOG_INFO), 1u);
        // 12288 is the three queued pages of 4096 bytes. The dump comes before the sync, so
        // nothing is in progress and the file size is still 0.
        EXPECT_EQ(cap.count(io_nr + "write.queue=12288, write.meta_queue=0, write.in_progress=0, read.queue=0, "
                                    "file_sz=0 (alloced 0), meta_area_end=0, write.error=0",
                            EVL_LOG_INFO),
                  1u);
        EXPECT_EQ(ar_io_write_sync(&io), 0);
        evl_fake_clock_enable(100 * 86400 * 1000000ull, 0);
        // The open time is set again on the fake clock, otherwise the elapsed time would be the
        // difference between two unrelated clocks. Advancing by 25 hours and 61 seconds then
        // prints as 1d01:01:01.
        io.open_time_ms = get_abs_time_ms();
        evl_fake_clock_advance_us(((24 + 1) * 3600 + 61) * 1000000ull);
        ar_io_stats_dump(EVL_LOG_INFO, &io);
        evl_fake_clock_disable();
        // The expected text stops at "sync=", so the figures after it are left unchecked. The two
        // requests are one write and one sync, and the three page requests are the pages of that
        // write.
        EXPECT_EQ(cap.count(io_nr + "time=1d01:01:01 total req=2 (rd=0 wr=1 sync=1), pgreq=3 (rd=0 wr=3) sync=",
                            EVL_LOG_INFO),
                  1u);
        EXPECT_EQ(cap.count(io_nr + "pg cache hit=0 ra_hit=0 ra_pages=0 ra=0.00%", EVL_LOG_INFO), 1u);
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
        EXPECT_EQ(cap.count(io_nr + "mode=append", EVL_LOG_DEBUG), 1u) << "fini logs the state";
    });
}

// With AR_IO_UNLINK_ON_FINI the archive's file goes with the object; a
// failure is logged and not returned.
TEST_F(IoWrite, FiniDeletesVolumeZeroWhenAsked) {
    log_capture cap;
    co([&] {
        ar_io io;
        bind(&io, AR_MODE_APPEND);
        EXPECT_EQ(queue(&io, 0, 1), 0);
        EXPECT_EQ(ar_io_write_sync(&io), 0);
        io.flags |= AR_IO_UNLINK_ON_FINI;
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
        ar_io_dir *root = tb_->open_root();
        ar_io_stat st = {};
        // The root directory is opened afresh, since the finished object can no longer be used to
        // look for the file.
        EXPECT_EQ(ar_io_dir_stat(root, name_.c_str(), 0, &st, nullptr), -EVL_ENOENT);

        ar_io again;
        bind(&again, AR_MODE_APPEND);
        again.flags |= AR_IO_UNLINK_ON_FINI;
        // The number is copied before ar_io_fini because the log line is looked up after the
        // object is finished.
        uint32_t nr = again.nr;
        // Nothing was written through this second object, so there is no file to delete. The
        // unlink fails with "File not found", yet the result is 0 and the failure shows only as a
        // warning.
        EXPECT_EQ(ar_io_fini(&again, nullptr), 0);
        EXPECT_EQ(cap.count("io#" + std::to_string(nr) + ": failed to unlink archive path=\"/mem/" + name_ +
                                "\", err=-5022 (File not found)",
                            EVL_LOG_WARN),
                  1u);
        ar_io_dir_put(root);
    });
}

}  // namespace
