// Refusals of bad host input through the public interface only: each call
// answers -5099 with an error line, the process goes on, and the archive or
// handle it was given still works afterwards.
#include <zepx/ar_error.h>
#include <zepx/ar_io.h>
#include <zepx/ar_io_depot.h>
#include <zepx/ar_lock.h>
#include <zepx/ar_slice.h>
#include <zepx/ar_space.h>
#include <zepx/archive.h>
#include <zepx/evl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

// What a row works on: a local directory over a fresh temporary directory,
// an allocated archive (not opened) and the archive's name.
struct env {
    std::string root;
    ar_io_dir *dir = nullptr;
    archive *ar = nullptr;
    const char *name = "r.zepx";

    int open(uint32_t mode) { return archive_open(ar, dir, name, mode, nullptr); }
};

struct refusal {
    const char *call;                         // names the case
    const char *line;                         // part of the error line
    std::function<void(env &)> setup;         // may be empty
    std::function<int(env &)> bad;            // the refused call
    std::function<void(env &)> still_usable;  // may be empty
};

const std::string meta_max(AR_META_MAX_LEN, 'm');

// Opens the row's archive for writing with every metadata string at its
// longest.
void open_with_meta(env &e) {
    ASSERT_EQ(e.open(AR_MODE_APPEND | AR_MODE_CREATE), 0);
    for (uint32_t i = 0; i < AR_META_NR; i++)
        ASSERT_EQ(archive_set_meta(e.ar, i, meta_max.c_str()), 0);
}

// A writable archive still commits and closes.
void commits_and_closes(env &e) {
    EXPECT_EQ(archive_commit(e.ar), 0);
    EXPECT_EQ(archive_close(e.ar, nullptr), 0);
}

// An archive refused before any open can still be opened, and closed.
void opens_later(env &e) {
    EXPECT_EQ(e.open(AR_MODE_APPEND | AR_MODE_CREATE), 0);
    EXPECT_EQ(archive_close(e.ar, nullptr), 0);
}

int split_size_refused(env &e, uint64_t bytes) {
    int r = archive_set_split_size(e.ar, bytes);
    EXPECT_NE(archive_get_split_size(e.ar), bytes);
    return r;
}

// A local file of the directory, opened for writing.
ar_io_file *local_file(env &e) {
    ar_io_file *f = nullptr;
    EXPECT_EQ(e.dir->ops.open_file(e.dir, "lockme", AR_O_RDWR | AR_O_CREAT, &f, nullptr), 0);
    return f;
}

// A depot file of 4096 bytes on the stand-in service rooted at the case's
// directory.
ar_io_file *depot_file_of_one_page(env &e) {
    ar_io_dir *d = nullptr;
    EXPECT_EQ(ar_io_open_depot_dir(e.root.c_str(), nullptr, nullptr, 0, "/", &d, nullptr), 0);
    if (!d)
        return nullptr;
    ar_io_file *f = nullptr;
    EXPECT_EQ(ar_io_open_depot_file_cl(ar_io_depot_get_dir_client(d), "/w", AR_O_RDWR | AR_O_CREAT, &f, nullptr),
              0);
    ar_io_dir_put(d);
    std::string page(4096, 'p');
    if (f) {
        EXPECT_EQ(f->ops.pwrite(f, 0, page.data(), 4096, 0, nullptr), 4096);
    }
    return f;
}

const std::vector<refusal> &rows() {
    static const std::vector<refusal> r = {
        {"open_mode_3", "unknown mode", {}, [](env &e) { return e.open(3); }, opens_later},
        {"open_mode_3_create", "unknown mode", {}, [](env &e) { return e.open(AR_MODE_CREATE | 3); }, opens_later},
        {"open_mode_bit_0x200", "unknown mode", {}, [](env &e) { return e.open(0x200); }, opens_later},
        {"open_without_dir", "no directory given", {},
         [](env &e) { return archive_open(e.ar, nullptr, e.name, AR_MODE_APPEND, nullptr); }, opens_later},
        {"open_without_name", "no name given", {},
         [](env &e) { return archive_open(e.ar, e.dir, nullptr, AR_MODE_APPEND, nullptr); }, opens_later},
        {"open_when_open", "the archive is open already",
         [](env &e) { ASSERT_EQ(e.open(AR_MODE_APPEND | AR_MODE_CREATE), 0); },
         [](env &e) { return e.open(AR_MODE_READONLY); }, commits_and_closes},
        {"open_after_failed_open", "was opened before",
         [](env &e) { ASSERT_LT(e.open(AR_MODE_READONLY), 0); },  // nothing to open
         [](env &e) { return e.open(AR_MODE_APPEND | AR_MODE_CREATE); }, {}},
        {"open_single_file_without_file", "no file given", {},
         [](env &e) { return archive_open_single_file(e.ar, nullptr, -1, nullptr); }, opens_later},
        {"close_never_opened", "archive_close: the archive is not open", {},
         [](env &e) { return archive_close(e.ar, nullptr); }, opens_later},
        {"close_after_failed_open", "archive_close: the archive is not open",
         [](env &e) { ASSERT_LT(e.open(AR_MODE_READONLY), 0); },
         [](env &e) { return archive_close(e.ar, nullptr); }, {}},
        {"close_twice", "archive_close: the archive is not open",
         [](env &e) {
             ASSERT_EQ(e.open(AR_MODE_APPEND | AR_MODE_CREATE), 0);
             ASSERT_EQ(archive_close(e.ar, nullptr), 0);
         },
         [](env &e) { return archive_close(e.ar, nullptr); }, {}},
        {"commit_after_close", "archive_commit: the archive is not open",
         [](env &e) {
             ASSERT_EQ(e.open(AR_MODE_APPEND | AR_MODE_CREATE), 0);
             ASSERT_EQ(archive_close(e.ar, nullptr), 0);
         },
         [](env &e) { return archive_commit(e.ar); }, {}},
        {"split_size_4095", "below one page", {}, [](env &e) { return split_size_refused(e, 4095); }, opens_later},
        {"split_size_4096", "below the smallest split size", open_with_meta,
         [](env &e) { return split_size_refused(e, 4096); }, commits_and_closes},
        {"split_size_8192", "below the smallest split size", open_with_meta,
         [](env &e) { return split_size_refused(e, 8192); }, commits_and_closes},
        {"split_size_12288", "below the smallest split size", open_with_meta,
         [](env &e) { return split_size_refused(e, 12288); }, commits_and_closes},
        {"split_size_before_open", "below the smallest split size", {},
         [](env &e) { return split_size_refused(e, 16384); }, opens_later},
        {"transaction_finish_without_start", "no transaction was started",
         [](env &e) { ASSERT_EQ(e.open(AR_MODE_APPEND | AR_MODE_CREATE), 0); },
         [](env &e) { return archive_transaction_finish(e.ar); },
         [](env &e) {
             EXPECT_EQ(archive_transaction_start(e.ar), 0);
             EXPECT_EQ(archive_transaction_finish(e.ar), 0);
             commits_and_closes(e);
         }},
        {"space_allocate_tail_without_write_mutex", "write mutex is not held",
         [](env &e) { ASSERT_EQ(e.open(AR_MODE_APPEND | AR_MODE_CREATE), 0); },
         [](env &e) {
             uint64_t start = 0;
             return ar_space_allocate_tail(e.ar, 1, &start);
         },
         commits_and_closes},
        {"space_free_not_open", "ar_space_free: the archive is not open", {},
         [](env &e) { return ar_space_free(e.ar, 1, 1); }, opens_later},
        {"resparse_not_open", "archive_resparse: the archive is not open", {},
         [](env &e) { return archive_resparse(e.ar); }, opens_later},
        {"slice_list_not_open", "ar_slice_list_start: the archive is not open", {},
         [](env &e) {
             ar_slice_list list = {};
             int r = ar_slice_list_start(e.ar, &list);
             ar_slice_list_release(&list);
             return r;
         },
         opens_later},
        {"slice_query_not_open", "archive_slice_query: the archive is not open", {},
         [](env &e) {
             ar_slice_info info;
             return archive_slice_query(e.ar, 1, &info);
         },
         opens_later},
        {"mode_to_lock_unknown_mode", "unknown archive mode", {}, [](env &) { return int(ar_mode_to_lock(7)); }, {}},
        {"open_local_dir_without_out", "no place for the directory", {},
         [](env &e) { return ar_io_open_local_dir(e.root.c_str(), nullptr, nullptr, nullptr); }, {}},
        {"local_open_file_on_other_dir", "not a local directory", {},
         [](env &) {
             ar_io_dir *other = ar_io_dir_create("/elsewhere");
             ar_io_file *f = nullptr;
             int r = ar_io_local_dir_open_file(other, "x", 0, &f, nullptr);
             ar_io_dir_put(other);
             return r;
         },
         {}},
        {"local_lock_read_while_write_held", "can't change the lock", {},
         [](env &e) {
             ar_io_file *f = local_file(e);
             if (!f)
                 return 0;
             EXPECT_EQ(f->ops.lock(f, AR_LOCK_WRITE, nullptr), 0);
             int r = f->ops.lock(f, AR_LOCK_READ, nullptr);
             // The write lock is still held and can be dropped.
             EXPECT_EQ(f->ops.lock(f, AR_LOCK_NONE, nullptr), 0);
             EXPECT_EQ(f->ops.lock(f, AR_LOCK_READ, nullptr), 0);
             EXPECT_EQ(f->ops.close(f, nullptr), 0);
             return r;
         },
         {}},
        {"local_lock_unknown_level", "can't change the lock", {},
         [](env &e) {
             ar_io_file *f = local_file(e);
             if (!f)
                 return 0;
             int r = f->ops.lock(f, 5, nullptr);
             EXPECT_EQ(f->ops.close(f, nullptr), 0);
             return r;
         },
         {}},
        {"depot_write_off_append_offset", "can only be appended", {},
         [](env &e) {
             ar_io_file *f = depot_file_of_one_page(e);
             if (!f)
                 return 0;
             int r = int(f->ops.pwrite(f, 0, "x", 1, 0, nullptr));
             EXPECT_EQ(f->ops.pwrite(f, 0, "y", 1, 4096, nullptr), 1);
             EXPECT_EQ(f->ops.close(f, nullptr), 0);
             return r;
         },
         {}},
        {"depot_open_file_exclusive", "cannot be opened exclusively", {},
         [](env &e) {
             ar_io_dir *d = nullptr;
             EXPECT_EQ(ar_io_open_depot_dir(e.root.c_str(), nullptr, nullptr, 0, "/", &d, nullptr), 0);
             if (!d)
                 return 0;
             ar_io_file *f = nullptr;
             int r = d->ops.open_file(d, "x", AR_O_RDWR | AR_O_CREAT | AR_O_EXCL, &f, nullptr);
             EXPECT_EQ(f, nullptr);
             ar_io_dir_put(d);
             return r;
         },
         {}},
        {"depot_is_deleted_on_local_dir", "not a depot directory", {},
         [](env &e) { return ar_depot_is_deleted(e.dir, "x", nullptr); }, {}},
    };
    return r;
}

class Refusal : public ::testing::TestWithParam<refusal> {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zepx-refusal-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        env_.root = tmpl;
        loop_ = evl_loop_create("refusal");
        ASSERT_NE(loop_, nullptr);
        ctx_ = evl_context_alloc(loop_);
    }

    void TearDown() override {
        evl_context_put(ctx_);
        evl_loop_destroy(loop_);
        std::filesystem::remove_all(env_.root);
    }

    // Runs the row in a coroutine of the fixture's context.
    void run(const refusal &row) {
        struct call {
            env *e;
            const refusal *row;
        } c{&env_, &row};
        int r = evl_run_in_context(
            ctx_,
            [](void *p) {
                auto *c = static_cast<call *>(p);
                env &e = *c->e;
                EXPECT_EQ(ar_io_open_local_dir(e.root.c_str(), nullptr, &e.dir, nullptr), 0);
                e.ar = archive_alloc();
                EXPECT_NE(e.ar, nullptr);
                if (!e.dir || !e.ar)
                    return -1;
                if (c->row->setup)
                    c->row->setup(e);
                EXPECT_EQ(c->row->bad(e), AR_E_INVALID);
                if (c->row->still_usable)
                    c->row->still_usable(e);
                if (archive_is_opened(e.ar)) {
                    EXPECT_EQ(archive_close(e.ar, nullptr), 0);
                }
                EXPECT_EQ(archive_free(e.ar), 0);
                ar_io_dir_put(e.dir);
                return 0;
            },
            &c);
        EXPECT_EQ(r, 0);
    }

    env env_;
    evl_loop *loop_ = nullptr;
    evl_context *ctx_ = nullptr;
};

TEST_P(Refusal, AnswersInvalidWithAnErrorLine) {
    const refusal &row = GetParam();
    SCOPED_TRACE(row.call);
    ::testing::internal::CaptureStderr();
    run(row);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(row.line), std::string::npos) << log;
}

// The runtime's own calls answer misuse with its invalid number (-30) or
// do nothing but an error line.
TEST(RuntimeRefusal, CallOrderMisuseIsRefused) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(evl_co_create([](void *) { return 0; }, nullptr), nullptr);  // outside coroutines
    EXPECT_EQ(evl_co_join(nullptr), -30);
    evl_move_from_coroutine();  // without evl_move_to_coroutine
    evl_loop *loop = evl_loop_create("runtime-refusal");
    evl_context *ctx = evl_context_alloc(loop);
    struct state {
        evl_loop *loop;
        int self_join;
    } st{loop, 0};
    EXPECT_EQ(evl_run_in_context(
                  ctx,
                  [](void *p) {
                      auto *s = static_cast<state *>(p);
                      s->self_join = evl_co_join(evl_co_current());
                      evl_loop_destroy(s->loop);  // from inside its own loop
                      return 0;
                  },
                  &st),
              0);
    EXPECT_EQ(st.self_join, -30);
    evl_context_put(ctx);
    evl_loop_destroy(loop);
    std::string log = ::testing::internal::GetCapturedStderr();
    for (const char *line : {"evl_co_create: must be called inside a coroutine", "evl_co_join: no coroutine given",
                             "evl_move_from_coroutine without evl_move_to_coroutine",
                             "evl_co_join: a coroutine joins itself",
                             "evl_loop_destroy called from inside its own loop"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

INSTANTIATE_TEST_SUITE_P(Calls, Refusal, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<refusal> &info) { return std::string(info.param.call); });

}  // namespace
