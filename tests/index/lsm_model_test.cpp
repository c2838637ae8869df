// Model test of the LSM tree: a std::map beside the tree, compared through
// iterators at every step of seeded random runs of additions, deletions,
// background and forced merges, lookups of every kind in both directions,
// with and without bounds and tombstones, and changes and merges between
// two steps of an iterator.

#include "index/lsm_iter.h"

#include <zepx/ar_error.h>

#include "index/lsm.h"
#include "io/archive_io.h"
#include "io/archive_io_dir.h"
#include "io/page.h"
#include "io/page_cache.h"
#include "io/page_vec.h"
#include "runtime/evl_co.h"
#include "support/lsm_keys.h"
#include "support/lsm_merge_driver.h"
#include "support/lsm_store_fixture.h"
#include "support/lsm_tree.h"
#include "support/page_store.h"
#include "support/runtime_fixture.h"
#include "support/test_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Runs seeded random operations on a real tree and on a std::map side by side, and stops at the
// first step where they disagree. A change goes to the tree first and enters the map once the tree
// has accepted it, so the map serves as the oracle for lookups, walks and full scans. One
// generator, seeded from the configuration, picks operations, keys and values, so an added or
// removed draw changes everything after it in that run. After a run, the pages reachable from the
// disk levels are checked against the page store, and again once the tree has been emptied.
std::string hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s.substr(0, 16)) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return s.size() > 16 ? out + "..." : out;
}

// The instantiation at the end fills this by position, and most neighbouring fields are integers,
// so reordering them would compile and silently change the runs. A val_size of 0 means random
// value lengths whatever key_size is, which is why the fixed-key rows set both.
struct model_cfg {
    const char *name;
    uint32_t key_size;   // 0: variable keys over a small alphabet
    uint32_t val_size;
    // Counts the memory levels as well: the last usable level is max_levels - 1 and disk levels
    // begin at LSM_FIRST_DISK_LEVEL.
    uint32_t max_levels;
    uint64_t base;       // merge threshold of c0
    uint32_t seed;
    uint32_t steps;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the raw
// bytes of the struct.
void PrintTo(const model_cfg &c, std::ostream *os) { *os << c.name; }

// walk() draws a value with rng_() % 5 and kind_name() indexes its table with it, so a new kind
// needs both places changed and the order here kept in step with the names.
enum class kind { eq, ge, gt, le, lt };

const char *kind_name(kind k) {
    static const char *names[] = {"eq", "ge", "gt", "le", "lt"};
    return names[int(k)];
}

// One run: the tree, its model and the random source.
class model_run {
public:
    model_run(const model_cfg &cfg, lsm_tree *t, ar_io *io) : cfg_(cfg), t_(t), io_(io), rng_(cfg.seed) {}

    std::string random_key() {
        if (cfg_.key_size) {
            // Only 3000 distinct keys exist for 3000 steps, so additions often overwrite and
            // deletions often hit a key that is present.
            uint64_t n = rng_() % 3000;
            std::string k(cfg_.key_size, '\0');
            // The number is stored big-endian, so byte order equals numeric order. With 8-byte
            // keys, 2999 (0x0BB7) becomes six zero bytes, then 0x0B and 0xB7.
            for (uint32_t i = 0; i < cfg_.key_size; i++, n >>= 8)
                k[cfg_.key_size - 1 - i] = char(n & 0xFF);
            return k;
        }
        // Seven draws in eight give 1 to 4 letters, the eighth gives 1 to 12. With six letters
        // there are only 1554 keys of up to four, so repeats are common and many keys are prefixes
        // of others.
        uint32_t len = rng_() % 8 ? 1 + rng_() % 4 : 1 + rng_() % 12;
        std::string k(len, 'a');
        for (char &c : k)
            c = char('a' + rng_() % 6);
        return k;
    }

    std::string random_val() {
        if (cfg_.val_size)
            return std::string(cfg_.val_size, char('A' + rng_() % 26));
        // Two values in a hundred take 1000 to 4999 bytes; the others take 0 to 23, so empty
        // values are covered too.
        uint32_t r = rng_() % 100;
        uint32_t len = r < 2 ? 1000 + rng_() % 4000 : rng_() % 24;  // large values make nodes span pages
        std::string v(len, '\0');
        for (char &c : v)
            c = char(rng_());
        return v;
    }

    void add(const std::string &k) {
        std::string v = random_val();
        lsm_key key = K(k), val = K(v);
        // A failed ASSERT returns from this function only, which keeps the refused pair out of the
        // model; run() notices the failure after the step.
        ASSERT_EQ(lsm_add(t_, &key, &val), 0);
        live_[k] = v;
    }

    void del(const std::string &k) {
        lsm_key key = K(k);
        ASSERT_EQ(lsm_del(t_, &key), 0);
        live_.erase(k);
        // Recorded even if the key was never live, because a deletion of an absent key may still
        // show up as a tombstone in a walk.
        deleted_.insert(k);
    }

    // A change at a random key, or near `near`.
    void change(const std::string *near = nullptr) {
        // With a position given, half of the changes land on or beside it, where an iterator that
        // keeps stale state would most likely go wrong. The second draw happens only when `near`
        // is set.
        std::string k = near && rng_() % 2 ? neighbour(*near) : random_key();
        if (rng_() % 3)
            add(k);
        else
            del(k);
    }

    std::string neighbour(const std::string &k) {
        if (cfg_.key_size) {
            std::string n = k;
            uint8_t &last = reinterpret_cast<uint8_t &>(n.back());
            // Wraps within the last byte without borrow or carry, so the length stays fixed:
            // 0x0B00 minus one gives 0x0BFF, not 0x0AFF.
            last = uint8_t(last + (rng_() % 2 ? 1 : -1));
            return n;
        }
        // Appending a letter gives a key just after `k`, dropping the last one gives a key before
        // it, and the third choice hits `k` itself. A one-letter key is not shortened, which keeps
        // keys non-empty.
        switch (rng_() % 3) {
        case 0:
            return k + char('a' + rng_() % 6);
        case 1:
            return k.size() > 1 ? k.substr(0, k.size() - 1) : k;
        default:
            return k;
        }
    }

    // The first live key from `k` in the model: the lookup kind's answer.
    std::optional<std::string> expect_first(kind kd, const std::string &k) const {
        // Bounds are not applied here; walk() does that with beyond(). With live keys b and d and
        // `k` = b, ge gives b, gt gives d, le gives b and lt gives nothing.
        switch (kd) {
        case kind::eq:
            if (live_.count(k))
                return k;
            return std::nullopt;
        case kind::ge: {
            auto i = live_.lower_bound(k);
            return i == live_.end() ? std::nullopt : std::optional(i->first);
        }
        case kind::gt: {
            auto i = live_.upper_bound(k);
            return i == live_.end() ? std::nullopt : std::optional(i->first);
        }
        case kind::le: {
            // upper_bound is the first key after `k`, so the one before it is the largest key not
            // above `k`. If it is already begin(), no such key exists and std::prev would be
            // invalid.
            auto i = live_.upper_bound(k);
            return i == live_.begin() ? std::nullopt : std::optional(std::prev(i)->first);
        }
        case kind::lt: {
            auto i = live_.lower_bound(k);
            return i == live_.begin() ? std::nullopt : std::optional(std::prev(i)->first);
        }
        }
        return std::nullopt;
    }

    // Tests the first returned key against the start key alone. That covers tombstones too, for
    // which the model has no expected key.
    static bool starts_ok(kind kd, const std::string &got, const std::string &from) {
        switch (kd) {
        case kind::eq:
            return got == from;
        case kind::ge:
            return got >= from;
        case kind::gt:
            return got > from;
        case kind::le:
            return got <= from;
        case kind::lt:
            return got < from;
        }
        return false;
    }

    static bool beyond(bool fwd, const std::string &k, const std::optional<std::string> &bound) {
        // Bounds are inclusive: a key equal to the bound is still inside the range, and without a
        // bound nothing is beyond.
        return bound && (fwd ? k > *bound : k < *bound);
    }

    // Positions an iterator and follows it for a while, checking every key
    // against the model; changes and merges come between two steps.
    void walk(bool interleave) {
        kind kd = kind(rng_() % 5);
        bool fwd = kd == kind::eq || kd == kind::ge || kd == kind::gt;
        bool show = rng_() % 3 == 0;
        std::string from = random_key();
        std::optional<std::string> bound;
        // An equality lookup is modelled as a forward walk whose both ends are `from`. After the
        // match, the next live key lies past the bound, so the expected answer becomes the end.
        if (kd == kind::eq)
            bound = from;
        else if (rng_() % 3 == 0)
            bound = random_key();
        std::string ctx = std::string(kind_name(kd)) + " from " + hex(from) + (bound ? " to " + hex(*bound) : "") +
                          (show ? " with tombstones" : "");

        lsm_iter it;
        // The plain initialiser serves the walks that must not show tombstones; this one spans all
        // levels from 0 to the last and lets them through.
        if (show)
            lsm_iter_init_ex(t_, &it, 0, t_->max_levels - 1, 0, nullptr, nullptr);
        else
            lsm_iter_init(t_, &it);
        lsm_key fk = K(from);
        std::optional<lsm_key> bk;
        if (bound)
            bk = K(*bound);
        int rc;
        switch (kd) {
        case kind::eq:
            rc = lsm_lookup_eq(&it, &fk);
            break;
        case kind::ge:
            rc = lsm_lookup_ge(&it, &fk, bk ? &*bk : nullptr);
            break;
        case kind::gt:
            rc = lsm_lookup_gt(&it, &fk, bk ? &*bk : nullptr);
            break;
        case kind::le:
            rc = lsm_lookup_le(&it, &fk, bk ? &*bk : nullptr);
            break;
        default:
            rc = lsm_lookup_lt(&it, &fk, bk ? &*bk : nullptr);
            break;
        }
        // Taken before any interleaved change, so it describes the same contents that the lookup
        // above saw.
        std::optional<std::string> want = expect_first(kd, from);
        std::string prev;
        bool first = true;
        uint32_t limit = 1 + rng_() % 60;
        for (uint32_t n = 0;; n++) {
            // Applied on every turn, because the expected key is computed afresh after each step
            // and may have moved past the bound.
            if (want && beyond(fwd, *want, bound))
                want.reset();
            ASSERT_GE(rc, 0) << ctx;
            if (rc == 0) {
                // The iterator ends only where the model does.
                EXPECT_FALSE(want) << ctx << ": ended at step " << n << ", expected " << hex(*want);
                break;
            }
            std::string got = str(it.key);
            if (it.key.deleted) {
                EXPECT_TRUE(show) << ctx << ": tombstone shown at " << hex(got);
                EXPECT_FALSE(live_.count(got)) << ctx << ": live key shown as tombstone " << hex(got);
                EXPECT_TRUE(deleted_.count(got)) << ctx << ": tombstone of a key never deleted " << hex(got);
                // A tombstone does not use up the expected live key but must come before it:
                // walking forward with d expected, a tombstone at c is fine and one at e means d
                // was skipped. The message may read *want, since the check can only fail when it
                // is set.
                EXPECT_TRUE(!want || (fwd ? got < *want : got > *want))
                    << ctx << ": tombstone " << hex(got) << " past the expected " << hex(*want);
                EXPECT_EQ(it.val.len, 0u) << ctx;
                EXPECT_FALSE(beyond(fwd, got, bound)) << ctx;
            } else {
                EXPECT_TRUE(want) << ctx << ": step " << n << " gave " << hex(got) << ", expected the end";
                if (!want)
                    break;
                EXPECT_EQ(hex(got), hex(*want)) << ctx << " at step " << n;
                if (got != *want)
                    break;
                // `got` equals the expected key here and nothing has changed since that was looked
                // up, so at() finds it.
                EXPECT_EQ(str(it.val), live_.at(got)) << ctx << " value of " << hex(got);
            }
            if (first) {
                EXPECT_TRUE(starts_ok(kd, got, from)) << ctx << ": first key " << hex(got);
            } else {
                // Strict order also catches a key returned twice, for instance once from the
                // source of a merge and once from its target.
                EXPECT_TRUE(fwd ? got > prev : got < prev) << ctx << ": " << hex(got) << " after " << hex(prev);
            }
            prev = got;
            first = false;
            // The test is on the index, so a walk checks up to limit + 1 entries, tombstones
            // included.
            if (n >= limit)
                break;
            if (interleave) {
                // In twenty draws, three change a key near the current one, one calls merge() and
                // one calls let_run(); the other fifteen step on undisturbed.
                uint32_t r = rng_() % 20;
                if (r < 3)
                    change(&prev);
                else if (r == 3)
                    merges_.merge();
                else if (r == 4)
                    merges_.let_run();
            }
            // The step and the new expectation both follow the change above. The iterator
            // therefore has to continue from its last key in the present contents: a key added
            // just ahead must appear and one deleted there must not.
            rc = lsm_lookup_next(&it);
            want = fwd ? expect_first(kind::gt, prev) : expect_first(kind::lt, prev);
        }
        lsm_iter_release(&it);
    }

    // Every key in both directions equals the model.
    void full_check() {
        for (int backwards = 0; backwards < 2; backwards++) {
            lsm_iter it;
            lsm_iter_init(t_, &it);
            // Forty 0xFF bytes sort after every key a run can create: variable keys start with a
            // letter and fixed keys with a zero byte.
            std::string edge = backwards ? std::string(40, '\xff') : std::string();
            lsm_key ek = K(edge);
            int rc = backwards ? lsm_lookup_le(&it, &ek, nullptr) : lsm_lookup_ge(&it, &ek, nullptr);
            std::vector<std::pair<std::string, std::string>> got;
            for (; rc > 0; rc = lsm_lookup_next(&it))
                got.push_back({str(it.key), str(it.val)});
            EXPECT_EQ(rc, 0);
            std::vector<std::pair<std::string, std::string>> want(live_.begin(), live_.end());
            if (backwards)
                std::reverse(want.begin(), want.end());
            EXPECT_EQ(got.size(), want.size()) << (backwards ? "backwards" : "forwards");
            // Compared as a whole through a bool, so a mismatch does not print thousands of pairs;
            // the size check above gives the first hint.
            EXPECT_TRUE(got == want) << (backwards ? "backwards" : "forwards");
            lsm_iter_release(&it);
        }
        // Judged by live keys, so a tree holding nothing but tombstones has to answer 0.
        EXPECT_EQ(lsm_nonempty(t_), live_.empty() ? 0 : 1);
    }

    void run() {
        for (uint32_t step = 0; step < cfg_.steps; step++) {
            // Out of 1000 draws, 450 add, 200 delete, 30 call merge(), 50 call let_run(), 5 drop
            // the cache, 115 walk undisturbed, 140 walk with changes in between and 10 compare
            // everything.
            uint32_t r = rng_() % 1000;
            if (r < 450)
                add(random_key());
            else if (r < 650)
                del(random_key());
            else if (r < 680)
                merges_.merge();
            else if (r < 730)
                merges_.let_run();
            else if (r < 735)
                merges_.drop_cache();
            else if (r < 850)
                walk(false);
            else if (r < 990)
                walk(true);
            else
                full_check();
            ASSERT_EQ(t_->error, 0) << "step " << step;
            // An ASSERT inside a helper ends only that helper. Without this check the run would go
            // on with tree and model out of step and bury the first failure under later ones.
            if (::testing::Test::HasFailure()) {
                ADD_FAILURE() << cfg_.name << ": first failure at step " << step;
                return;
            }
        }
        // Contents are compared once with the background merges settled and again after a forced
        // full merge, which must not change what readers see.
        EXPECT_EQ(lsm_merge_wait_all(t_), 0);
        full_check();
        EXPECT_EQ(lsm_merge_all(t_), 0);
        full_check();
    }

    uint64_t disk_levels_used() const {
        uint64_t n = 0;
        for (uint32_t l = LSM_FIRST_DISK_LEVEL; l < t_->nr_levels; l++)
            n += t_->levels[l].root >= 0;
        return n;
    }

private:
    // Held by reference, so the configuration has to outlive the run; GoogleTest's parameter does.
    const model_cfg &cfg_;
    lsm_tree *t_;
    ar_io *io_;
    std::mt19937_64 rng_;
    // Built from t_, io_ and rng_, and members are initialised in declaration order, so it must
    // stay below them.
    lsm_merge_driver merges_{t_, io_, rng_};
    std::map<std::string, std::string> live_;
    // Keys deleted at some time, kept even after a later addition. Whether a key is live now is
    // answered by live_ alone.
    std::set<std::string> deleted_;
};

// Collects page numbers from ranges: first 10 with count 3 adds 10, 11 and 12. The static function
// with an untyped argument fits the iterator's callback parameter.
struct reach {
    std::set<uint64_t> pages;
    static void cb(uint64_t first, uint32_t count, void *arg) {
        auto *r = static_cast<reach *>(arg);
        for (uint32_t i = 0; i < count; i++)
            r->pages.insert(first + i);
    }
};

class LsmModel : public lsm_store_fixture, public ::testing::WithParamInterface<model_cfg> {};

TEST_P(LsmModel, RandomRunMatchesStdMap) {
    const model_cfg &cfg = GetParam();
    lsm_desc d = make_desc("model", 'M');
    d.key_size = cfg.key_size;
    d.val_size = cfg.val_size;
    d.max_levels = cfg.max_levels;
    co([&] {
        on_new_tree(&io_, d, [&](lsm_tree *t) {
            lsm_set_merge_thresholds(t, cfg.base, 2);
            model_run m(cfg, t, &io_);
            m.run();
            // Guards the test itself: a run that never left memory would pass the model checks
            // without exercising the disk levels.
            EXPECT_GT(m.disk_levels_used(), 0u);
            EXPECT_GT(t->pages_written, 0u);

            // Every page the store handed out is either in a tree now (as
            // the walk over the disk levels reports it) or was freed
            // exactly once.
            EXPECT_EQ(lsm_merge_wait_all(t), 0);
            reach r;
            lsm_iter it;
            lsm_iter_init_ex(t, &it, LSM_FIRST_DISK_LEVEL, t->max_levels - 1, 0, reach::cb, &r);
            lsm_key none = {};
            int rc = lsm_lookup_ge(&it, &none, nullptr);
            // The pages are reported while the iterator moves, so it has to run to the end before
            // the set is complete.
            while (rc > 0)
                rc = lsm_lookup_next(&it);
            EXPECT_EQ(rc, 0);
            lsm_iter_release(&it);
            // The store answers with a list of complaints, and comparing with an empty list prints
            // them on failure.
            EXPECT_EQ(store_.check(r.pages), std::vector<std::string>{});

            EXPECT_EQ(lsm_clean(t), 0);
            EXPECT_EQ(lsm_nonempty(t), 0);
            // With the tree emptied no page may still be in use, so the reachable set is empty and
            // a leaked page shows up here.
            EXPECT_EQ(store_.check({}), std::vector<std::string>{});
        });
    });
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores. The rows with few levels also have the smallest threshold, which brings merges into
// the last level early.
INSTANTIATE_TEST_SUITE_P(LsmModel, LsmModel,
                         ::testing::Values(model_cfg{"variable_seed1", 0, 0, 12, 4096, 1, 3000},
                                           model_cfg{"variable_seed2", 0, 0, 12, 16384, 2, 3000},
                                           model_cfg{"variable_five_levels", 0, 0, 5, 2048, 3, 3000},
                                           model_cfg{"fixed_seed4", 8, 4, 12, 4096, 4, 3000},
                                           model_cfg{"fixed_four_levels", 8, 4, 4, 2048, 5, 3000}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
