// Fixture for I/O object tests: a runtime, a test back end over memory, over
// a fresh local directory or over a fresh depot service root, and an archive
// name per test case.
#pragma once

#include <zepx/ar_io_depot.h>

#include "io/archive_io.h"
#include "io/archive_io_bind.h"
#include "io/archive_io_dir.h"
#include "io/archive_io_local.h"
#include "runtime/evl_misc.h"
#include "support/runtime_fixture.h"
#include "support/temp_dir.h"
#include "support/test_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <stdlib.h>

enum class store_kind { memory, local, depot };

inline const char *store_name(store_kind k) {
    return k == store_kind::memory ? "Memory" : k == store_kind::local ? "Local" : "Depot";
}
inline void PrintTo(store_kind k, std::ostream *os) { *os << store_name(k); }

// Parameters and case names of suites over stores, as in
// INSTANTIATE_TEST_SUITE_P(XOn, XStore, every_store(), store_case_name).
inline auto every_store() { return ::testing::Values(store_kind::memory, store_kind::local, store_kind::depot); }
inline auto memory_and_local() { return ::testing::Values(store_kind::memory, store_kind::local); }
inline std::string store_case_name(const ::testing::TestParamInfo<store_kind> &i) { return store_name(i.param); }

// Case names of suites over archive modes (AR_MODE_APPEND, _REWRITE, _READONLY).
inline std::string mode_case_name(const ::testing::TestParamInfo<uint32_t> &i) {
    return i.param == AR_MODE_APPEND ? "Append" : i.param == AR_MODE_REWRITE ? "Rewrite" : "Readonly";
}

class io_store_fixture : public runtime_fixture {
protected:
    // A new archive name "<prefix><n>.zepx", unique in the process.
    std::string next_name(const char *prefix) {
        static std::atomic<uint32_t> names{0};
        return prefix + std::to_string(names++) + ".zepx";
    }

    void open_store(store_kind kind, const char *prefix) {
        name_ = next_name(prefix);
        if (kind == store_kind::memory) {
            tb_ = std::make_unique<test_backend>();
            return;
        }
        ASSERT_FALSE(tmp_.create("zepx-io-").empty());
        co([&] {
            ar_io_dir *d = nullptr;
            if (kind == store_kind::depot) {
                ASSERT_EQ(ar_io_open_depot_dir(root_.c_str(), nullptr, nullptr, 0, "/", &d, nullptr), 0);
            } else {
                ASSERT_EQ(ar_io_open_local_dir(root_.c_str(), nullptr, &d, nullptr), 0);
            }
            tb_ = std::make_unique<test_backend>(d);
            ar_io_dir_put(d);
        });
    }

    // Drops the back end and removes the directory, so that the next
    // open_store() starts afresh.
    void close_store() {
        if (tb_)
            co([&] { tb_.reset(); });
        tmp_.remove();
    }

    void TearDown() override {
        close_store();
        runtime_fixture::TearDown();
    }

    // Binds `io` to the back end's root under `name` (default: the case's).
    void bind(ar_io *io, uint32_t mode, uint64_t split = 0, const std::string &name = {}) {
        ar_io_init(io);
        ar_io_dir *dir = tb_->open_root();
        ar_io_set_dir(io, dir, name.empty() ? name_.c_str() : name.c_str(), mode);
        ar_io_dir_put(dir);
        if (split) {
            ASSERT_EQ(ar_io_set_split_size(io, split), 0);
        }
    }

    // The back end's logged calls of `op`, in order.
    std::vector<test_call> calls_of(test_op op) {
        std::vector<test_call> out;
        for (const test_call &c : tb_->log())
            if (c.op == op)
                out.push_back(c);
        return out;
    }

    std::unique_ptr<test_backend> tb_;
    std::string name_;
    // The store's directory, when local or depot: tmp_.create() makes one.
    temp_dir tmp_;
    const std::string &root_ = tmp_.path();
};

// A suite over stores on fixture `Base` (an io_store_fixture): SetUp opens
// the case's store, its archive names "<prefix><n>.zepx".
template <class Base> class store_suite : public Base, public ::testing::WithParamInterface<store_kind> {
protected:
    explicit store_suite(const char *prefix) : prefix_(prefix) {}

    void SetUp() override {
        Base::SetUp();
        this->io_store_fixture::open_store(this->GetParam(), prefix_);
    }

private:
    const char *prefix_;
};
