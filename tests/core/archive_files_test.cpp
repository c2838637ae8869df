// The files of archives: the search of a directory, deletion, and the JSON
// dump of all pages.
#include <zepx/ar_stats.h>
#include <zepx/archive.h>

#include "core/archive.h"
#include "core/archive_hdr.h"
#include "core/archive_maps.h"
#include "core/progress.h"
#include "index/lsm.h"
#include "index/lsm_node.h"
#include "io/archive_io_bind.h"
#include "io/archive_io_dir.h"
#include "io/be_codec.h"
#include "io/page_format.h"
#include "runtime/evl_crc.h"
#include "runtime/evl_err.h"
#include "support/archive_fixture.h"
#include "support/io_store_fixture.h"
#include "support/runtime_fixture.h"
#include "support/test_backend.h"
#include "witness/witness_map.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Tests what is done to archives as files: finding them by name in a directory, deleting all their
// volumes, and printing their pages as JSON. ArchiveFiles supplies helpers that open the store's
// root in a coroutine, act and release it; the search and deletion tests compare names and lock
// calls. ArchiveDump builds images out of hand-made pages, captures what the dump prints to stdout
// and parses it with the small reader below, so the tests can look at the structure instead of the
// text. Faults are planted in the back end with fail and short_io.
class ArchiveFiles : public io_store_fixture {
protected:
    // Creates `name` in the store's root holding `data`.
    void put_file(const std::string &name, const bytes &data = {}) {
        co([&] {
            ar_io_dir *dir = tb_->open_root();
            ar_io_file *f = nullptr;
            ASSERT_EQ(ar_io_dir_open_file(dir, name.c_str(), AR_O_CREAT | AR_O_RDWR, &f, nullptr), 0) << name;
            if (!data.empty()) {
                EXPECT_EQ(ar_io_file_pwrite(f, 0, data.data(), uint32_t(data.size()), 0, nullptr),
                          int64_t(data.size()));
            }
            EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
            ar_io_dir_put(dir);
        });
    }

    void make_dir(const std::string &name) {
        co([&] {
            ar_io_dir *dir = tb_->open_root();
            EXPECT_EQ(ar_io_dir_mkdir(dir, name.c_str(), nullptr), 0);
            ar_io_dir_put(dir);
        });
    }

    // Names in the root (directories with a trailing '/').
    std::set<std::string> root_names() {
        std::set<std::string> out;
        co([&] {
            ar_io_dir *dir = tb_->open_root();
            ar_io_listing *l = nullptr;
            // The open call already yields the first entry, and a result above 0 means the listing
            // holds one; 0 is the end. The same listing is reused for each entry, so the name is
            // copied out. The top bits of the mode hold the file type: a directory's 0x4000
            // shifted by 12 gives 4.
            for (int r = ar_io_dir_opendir(dir, 0, &l, nullptr); r > 0; r = ar_io_dir_readdir(dir, l, nullptr))
                out.insert(std::string(l->name) + ((l->mode >> 12) == 4 ? "/" : ""));
            ar_io_dir_closedir(dir, l);
            ar_io_dir_put(dir);
        });
        return out;
    }

    // Every archive name the search yields; *rc gets its last result.
    std::set<std::string> find_all(int *rc) {
        std::set<std::string> out;
        co([&] {
            ar_io_dir *dir = tb_->open_root();
            ar_io_listing *l = nullptr;
            int r = archive_find_first(dir, &l, nullptr);
            // Ends on 0 after the last name or on a negative error, and *rc tells the two apart.
            // Names found before an error are kept.
            for (; r > 0; r = archive_find_next(dir, l, nullptr))
                out.insert(l->name);
            *rc = r;
            ar_io_dir_closedir(dir, l);
            ar_io_dir_put(dir);
        });
        return out;
    }

    int delete_archive(const std::string &name, ar_error *err = nullptr) {
        int r = 0;
        co([&] {
            ar_io_dir *dir = tb_->open_root();
            r = archive_delete(dir, name.c_str(), err);
            ar_io_dir_put(dir);
        });
        return r;
    }

    // Lock calls with `level` in the back end's log.
    size_t lock_calls(int32_t level) {
        size_t n = 0;
        // A lock call's record carries the lock level in its offset field. The log runs on, so the
        // tests clear it first to leave out the calls of their own setup.
        for (const test_call &c : tb_->log())
            if (c.op == test_op::lock && int32_t(c.offset) == level)
                n++;
        return n;
    }

    log_capture log_;
};

// ---- Search -------------------------------------------------------------------------------

TEST_F(ArchiveFiles, SearchListsVolumeZeroWhereVolumesAreFiles) {
    // The names probe the edges of the match: the extension in capitals still counts, f.zepx.tmp
    // does not end in it, and e-x has a dash but no volume number.
    const char *names[] = {"a-0001.zepx", "a.zepx", "b.txt", "C.ZEPX", "d-0002.zepx", "e-x.zepx", "f.zepx.tmp"};
    struct flags_case {
        uint32_t flags;
        std::set<std::string> want;
    } cases[] = {
        {AR_DIR_VOLUMES | AR_DIR_UNLINK_OPEN, {"a.zepx", "C.ZEPX", "e-x.zepx"}},
        {AR_DIR_UNLINK_OPEN, {"a-0001.zepx", "a.zepx", "C.ZEPX", "d-0002.zepx", "e-x.zepx"}},
        {AR_DIR_VOLUMES | AR_DIR_OBJECT_STORAGE, {"a-0001.zepx", "a.zepx", "C.ZEPX", "d-0002.zepx", "e-x.zepx"}},
    };
    // Each flag set gets a new store. The numbered names are dropped only when AR_DIR_VOLUMES is
    // set without AR_DIR_OBJECT_STORAGE; otherwise a-0001.zepx is an archive name like the others.
    for (const flags_case &fc : cases) {
        SCOPED_TRACE(fc.flags);
        open_store(store_kind::memory, "find");
        tb_->set_dir_flags(fc.flags);
        for (const char *n : names)
            put_file(n);
        // Starts at 1 so that a result that was never stored cannot pass for 0.
        int rc = 1;
        EXPECT_EQ(find_all(&rc), fc.want);
        EXPECT_EQ(rc, 0);
        co([&] { tb_.reset(); });
    }
}

TEST_F(ArchiveFiles, SearchOnALocalDirectory) {
    open_store(store_kind::local, "find");
    // Written around the back end with one byte each: the search goes by the name and does not
    // need a valid archive.
    for (const char *n : {"a.zepx", "a-0001.zepx", "b.txt"})
        std::ofstream(root_ + "/" + n).put('x');
    int rc = 1;
    EXPECT_EQ(find_all(&rc), std::set<std::string>{"a.zepx"});
    EXPECT_EQ(rc, 0);
}

TEST_F(ArchiveFiles, SearchWithoutArchives) {
    open_store(store_kind::memory, "find");
    int rc = 1;
    EXPECT_TRUE(find_all(&rc).empty());
    EXPECT_EQ(rc, 0);
    put_file("notes.txt");
    put_file("x-0003.zepx");
    EXPECT_TRUE(find_all(&rc).empty());
    EXPECT_EQ(rc, 0);
}

TEST_F(ArchiveFiles, SearchFailuresAreConvertedAndLogged) {
    open_store(store_kind::memory, "find");
    for (const char *n : {"a.zepx", "b.zepx", "c.zepx"})
        put_file(n);
    // Fails the first opendir. rc starts at 0 here, so the error has to be stored to be seen.
    tb_->fail(test_op::opendir, 1, EVL_EACCES);
    int rc = 0;
    EXPECT_TRUE(find_all(&rc).empty());
    EXPECT_EQ(rc, AR_E_ACCESS);
    std::string want = std::string("failed: err=-5002 (evl_err=-37 ") + evl_strerror(EVL_EACCES) + ")";
    EXPECT_EQ(log_.count("archive_find_first(", EVL_LOG_ERR), 1u);
    EXPECT_EQ(log_.count(want, EVL_LOG_ERR), 1u);

    // The second entry fails: the first is still returned.
    tb_->fail(test_op::readdir, 1, EVL_EIO);
    // The first readdir call is the one for the second entry, since opendir delivers the first.
    EXPECT_EQ(find_all(&rc), std::set<std::string>{"a.zepx"});
    EXPECT_EQ(rc, AR_E_IO);
    EXPECT_EQ(log_.count("archive_find_next(", EVL_LOG_ERR), 1u);
}

// ---- Deletion -------------------------------------------------------------------------------

class ArchiveFilesStore : public store_suite<ArchiveFiles> {
protected:
    ArchiveFilesStore() : store_suite("del") {}
};

TEST_P(ArchiveFilesStore, DeleteRemovesEveryVolumeUnderTheExclusiveLock) {
    for (const char *n : {"a.zepx", "a-0001.zepx", "a-0002.zepx", "b.zepx", "b-0001.zepx", "a.txt"})
        put_file(n, bytes(AR_PAGE_SIZE, 1));
    tb_->clear_log();
    ar_error err;
    ar_error_init(&err);
    EXPECT_EQ(delete_archive("a.zepx", &err), 0);
    EXPECT_EQ(err.code, 0);
    // b-0001.zepx and a.txt survive: a file has to share both the base name and the extension to
    // go. One lock covers all three volumes.
    EXPECT_EQ(root_names(), (std::set<std::string>{"a.txt", "b.zepx", "b-0001.zepx"}));
    EXPECT_EQ(lock_calls(AR_LOCK_EXCL), 1u);
    EXPECT_EQ(log_.count("deleting archive path=\"", EVL_LOG_INFO), 1u);
    ar_error_fini(&err);
}

// Nothing to lock; the result is the removal's: volume 0 is missing.
TEST_F(ArchiveFiles, DeleteOfAMissingArchiveTakesNoLock) {
    open_store(store_kind::local, "del");
    put_file("other.zepx");
    tb_->clear_log();
    ar_error err;
    ar_error_init(&err);
    EXPECT_EQ(delete_archive("none.zepx", &err), AR_E_FILE_NOT_FOUND);
    EXPECT_NE(err.path, nullptr);
    EXPECT_EQ(tb_->calls(test_op::lock), 0u);
    EXPECT_EQ(log_.count("failed to delete archive path=\"", EVL_LOG_ERR), 1u);
    EXPECT_EQ(root_names(), std::set<std::string>{"other.zepx"});
    ar_error_fini(&err);
}

TEST_P(ArchiveFilesStore, DeleteRefusesAnArchiveInUse) {
    put_file("a.zepx", bytes(AR_PAGE_SIZE, 1));
    put_file("a-0001.zepx", bytes(AR_PAGE_SIZE, 1));
    int r = 0;
    co([&] {
        ar_io_dir *dir = tb_->open_root();
        ar_io_file *reader = nullptr;
        ASSERT_EQ(ar_io_dir_open_file(dir, "a.zepx", 0, &reader, nullptr), 0);
        ASSERT_EQ(ar_io_file_lock(reader, AR_LOCK_READ, nullptr), 0);
        // Runs while the reader still holds its lock in this same coroutine, so the deletion has
        // to give up at once; waiting would never end.
        r = archive_delete(dir, "a.zepx", nullptr);
        EXPECT_EQ(ar_io_file_close(reader, nullptr), 0);
        ar_io_dir_put(dir);
    });
    EXPECT_EQ(r, AR_E_LOCKED);
    // Both volumes are still there, so the lock is tried before the first file is removed.
    EXPECT_EQ(root_names(), (std::set<std::string>{"a.zepx", "a-0001.zepx"}));
    EXPECT_EQ(log_.count("failed to delete archive path=\"", EVL_LOG_ERR), 1u);
}

// Runs each TEST_P above once on the memory store and once on a local directory.
INSTANTIATE_TEST_SUITE_P(ArchiveFilesOn, ArchiveFilesStore, memory_and_local(), store_case_name);

TEST_F(ArchiveFiles, DeleteLocksWhereOpenFilesCanBeDeleted) {
    // Object storage keeps the lock in "<name>/.lock"; without it there is
    // nothing to lock. Without flag 0x2 no lock is taken at all.
    struct lock_case {
        const char *name;
        uint32_t flags;
        bool lock_file;
        size_t excl_locks;
    } cases[] = {
        {"object_storage_with_lock_file", AR_DIR_OBJECT_STORAGE | AR_DIR_UNLINK_OPEN, true, 1},
        {"object_storage_without_lock_file", AR_DIR_OBJECT_STORAGE | AR_DIR_UNLINK_OPEN, false, 0},
        {"files_that_stay_while_open", AR_DIR_VOLUMES, false, 0},
    };
    for (const lock_case &lc : cases) {
        SCOPED_TRACE(lc.name);
        open_store(store_kind::memory, "del");
        tb_->set_dir_flags(lc.flags);
        if (lc.flags & AR_DIR_OBJECT_STORAGE) {
            make_dir(name_);
            put_file(name_ + "/0000000000000", bytes(AR_PAGE_SIZE, 1));
            if (lc.lock_file)
                put_file(name_ + "/.lock");
        } else {
            put_file(name_, bytes(AR_PAGE_SIZE, 1));
            // Cuts the five characters of .zepx off and puts the volume number in between, so
            // a.zepx would give a-0001.zepx.
            put_file(name_.substr(0, name_.size() - 5) + "-0001.zepx", bytes(AR_PAGE_SIZE, 1));
        }
        put_file("keep.zepx");
        tb_->clear_log();
        EXPECT_EQ(delete_archive(name_), 0);
        EXPECT_EQ(lock_calls(AR_LOCK_EXCL), lc.excl_locks);
        // root_names lists directories too, so an emptied archive directory left behind would show
        // with its trailing slash.
        EXPECT_EQ(root_names(), std::set<std::string>{"keep.zepx"});
        co([&] { tb_.reset(); });
        log_.clear();
    }
}

// ---- Page dump ----------------------------------------------------------------------------------

// A minimal JSON reader: enough to check that the dump is well formed and
// to look at its structure.
struct json {
    enum kind_t { null, boolean, number, string, array, object } kind = null;
    // Numbers stay as printed, so 64-bit offsets are compared without rounding.
    std::string text;                               // string, or the number's text
    std::vector<json> items;                        // array
    // A vector instead of a map keeps duplicate keys, so a field count shows what was really
    // printed.
    std::vector<std::pair<std::string, json>> fields;  // object, in order

    // Returns the first field of that name or null; the tests use null to assert that a part was
    // not printed.
    const json *get(const std::string &key) const {
        for (const auto &f : fields)
            if (f.first == key)
                return &f.second;
        return nullptr;
    }
};

class json_reader {
public:
    explicit json_reader(const std::string &s) : s_(s) {}

    // Every document of the text; false when one is malformed.
    bool read_all(std::vector<json> *out) {
        // Skipping white space before the length check keeps the final newline from being taken
        // for another document. Empty text is accepted and gives no documents, which the tests of
        // refused dumps rely on.
        for (skip(); pos_ < s_.size(); skip()) {
            json v;
            if (!value(&v))
                return false;
            out->push_back(std::move(v));
        }
        return true;
    }
    size_t pos() const { return pos_; }

private:
    void skip() {
        while (pos_ < s_.size() && isspace(uint8_t(s_[pos_])))
            pos_++;
    }
    bool eat(char c) {
        skip();
        if (pos_ < s_.size() && s_[pos_] == c) {
            pos_++;
            return true;
        }
        return false;
    }
    bool str(std::string *out) {
        if (!eat('"'))
            return false;
        while (pos_ < s_.size() && s_[pos_] != '"') {
            if (uint8_t(s_[pos_]) < 0x20)
                return false;
            // Drops the backslash and takes the next character as it is: \" gives a quote that
            // does not end the string, and \n gives the letter n.
            if (s_[pos_] == '\\')
                pos_++;
            out->push_back(s_[pos_++]);
        }
        return eat('"');
    }
    bool value(json *v) {
        skip();
        if (pos_ >= s_.size())
            return false;
        char c = s_[pos_];
        if (c == '{') {
            v->kind = json::object;
            pos_++;
            if (eat('}'))
                return true;
            // A comma commits the loop to another member, so {"a": 1,} fails at the missing key.
            // The dump therefore has to put commas between members and none after the last.
            do {
                std::string key;
                json val;
                if (!str(&key) || !eat(':') || !value(&val))
                    return false;
                v->fields.emplace_back(std::move(key), std::move(val));
            } while (eat(','));
            return eat('}');
        }
        if (c == '[') {
            v->kind = json::array;
            pos_++;
            if (eat(']'))
                return true;
            // Same rule for arrays: in [1,] the closing bracket is no value, so the list is
            // refused.
            do {
                json val;
                if (!value(&val))
                    return false;
                v->items.push_back(std::move(val));
            } while (eat(','));
            return eat(']');
        }
        if (c == '"') {
            v->kind = json::string;
            return str(&v->text);
        }
        // What is left is a bare word. It is collected first and then judged: the three literals
        // by their text, a number by its first character alone. An empty word, as at a stray
        // comma, is refused.
        size_t start = pos_;
        while (pos_ < s_.size() && (isalnum(uint8_t(s_[pos_])) || strchr("+-.", s_[pos_])))
            pos_++;
        v->text = s_.substr(start, pos_ - start);
        if (v->text == "true" || v->text == "false")
            v->kind = json::boolean;
        else if (v->text == "null")
            v->kind = json::null;
        else if (!v->text.empty() && (isdigit(uint8_t(v->text[0])) || v->text[0] == '-'))
            v->kind = json::number;
        else
            return false;
        return true;
    }

    // A reference, so the text has to outlive the reader.
    const std::string &s_;
    size_t pos_ = 0;
};

// A sealed page of `type` with `payload` at the start of its payload.
bytes make_page(uint8_t type, const bytes &payload = {}) {
    // Starts from zeros so the checksum field is 0 while the checksum is computed over the whole
    // page; it is stored last, and changing a byte afterwards would break the seal. The payload
    // must fit behind the page header, as the copy does not check.
    bytes p(AR_PAGE_SIZE, 0);
    p[AR_PAGE_OFF_MAGIC] = AR_PAGE_MAGIC;
    p[AR_PAGE_OFF_TYPE] = type;
    std::copy(payload.begin(), payload.end(), p.begin() + AR_PAGE_HDR_SIZE);
    be32_put(p.data() + AR_PAGE_OFF_CRC, evl_crc32(p.data(), AR_PAGE_SIZE));
    return p;
}

void append(bytes *img, const bytes &page) { img->insert(img->end(), page.begin(), page.end()); }

class ArchiveDump : public ArchiveFiles {
protected:
    void SetUp() override {
        ArchiveFiles::SetUp();
        open_store(store_kind::memory, "dump");
    }

    // Writes a first header and its commit info through a new archive, then
    // appends a tree leaf, a Golomb record, a data page, a page of an unknown
    // type and a hole. Returns the number of pages.
    uint32_t write_archive() {
        co([&] {
            archive *ar = archive_alloc();
            ar_io_dir *dir = tb_->open_root();
            ar_io_set_dir(&ar->io, dir, name_.c_str(), AR_MODE_APPEND);
            ar_io_dir_put(dir);
            ar->io.flags |= AR_IO_UNLINK_ON_FINI;
            // The maps have to exist before the header is written and are finished before the
            // archive is freed; the header size is read while the object still lives.
            archive_maps_create(ar);
            evl_co_mutex_lock(&ar->space.write_lock);
            EXPECT_EQ(archive_hdr_write(ar, 0), 0);
            evl_co_mutex_unlock(&ar->space.write_lock);
            hdr_pages_ = uint32_t(ar->cur_hdr_size / AR_PAGE_SIZE);
            finish_maps(ar);
            archive_free(ar);
        });
        uint32_t written = hdr_pages_ + 1;  // the header and its commit info
        bytes tail;
        append(&tail, make_page(3, {'L', 'E', 'A', 'F', 1}));
        // Byte 0 is an index and not the level itself: index 1 is expected to print as level 3.
        bytes golomb(30, 0);
        golomb[0] = 1;  // level 3
        append(&tail, make_page(5, golomb));
        append(&tail, make_page(255, {1, 2, 3}));
        append(&tail, make_page(9));
        // Neither magic nor checksum: a page of zeros is what the dump reports as Hole.
        append(&tail, bytes(AR_PAGE_SIZE, 0));
        co([&] {
            ar_io_dir *dir = tb_->open_root();
            ar_io_file *f = nullptr;
            ASSERT_EQ(ar_io_dir_open_file(dir, name_.c_str(), AR_O_RDWR, &f, nullptr), 0);
            // Placed right behind what the archive wrote: with a two-page header, written is 3 and
            // the offset 12288. The five tail pages then make 8 in all.
            EXPECT_EQ(ar_io_file_pwrite(f, 0, tail.data(), uint32_t(tail.size()), written * AR_PAGE_SIZE, nullptr),
                      int64_t(tail.size()));
            EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
            ar_io_dir_put(dir);
        });
        return written + 5;
    }

    // Runs the dump on a readonly I/O object bound to the case's archive;
    // *docs gets the parsed output.
    int dump(ar_dump_params prm, std::vector<json> *docs, std::string *raw = nullptr) {
        int r = 0;
        std::string out;
        co([&] {
            ar_io io;
            bind(&io, AR_MODE_READONLY);
            // Only the dump runs while stdout is captured, so output from the rest of the fixture
            // stays out.
            testing::internal::CaptureStdout();
            r = archive_dump_all_pages(&io, &prm);
            out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
        });
        // Parsed even when the dump failed: a failure has to leave complete JSON or nothing at
        // all. Documents are added to docs, so a caller that dumps twice clears it in between.
        json_reader rd(out);
        EXPECT_TRUE(rd.read_all(docs)) << "malformed at " << rd.pos() << ": " << out;
        if (raw)
            *raw = out;
        return r;
    }

    static ar_dump_params params(uint32_t flags) {
        // Zero for the rest means volume 0 alone, from offset 0 to the end, with no progress
        // object.
        ar_dump_params p = {};
        p.flags = flags;
        return p;
    }

    static const json &pages_of(const json &doc) {
        static const json none;
        const json *p = doc.get("pages");
        EXPECT_NE(p, nullptr);
        return p ? *p : none;
    }

    uint32_t hdr_pages_ = 0;
};

TEST_F(ArchiveDump, FlagsSelectWhatIsPrinted) {
    uint32_t pages = write_archive();
    ASSERT_EQ(hdr_pages_, 2u);
    // Page offsets: header 0-1, commit info 2, leaf 3, Golomb 4, data 5,
    // unknown 6, hole 7.
    struct flag_case {
        const char *name;
        uint32_t flags;
        // For page_headers_only the list stays empty, as that row is checked apart in the loop. A
        // tree leaf prints its part under header too, the same key as the archive header.
        std::vector<std::vector<std::string>> keys;  // per printed page object
    } cases[] = {
        {"page_headers_only", AR_DUMP_PAGE_HDR, {}},
        {"commit_info", AR_DUMP_CI, {{"ci"}}},
        {"fixed_header_part", AR_DUMP_HDR_FIXED, {{"header"}}},
        {"whole_header", AR_DUMP_HDR, {{"header"}}},
        {"tree_nodes", AR_DUMP_TREE, {{"header"}}},
        {"golomb_records", AR_DUMP_GOLOMB, {{"golomb"}}},
        {"several_parts", AR_DUMP_CI | AR_DUMP_TREE | AR_DUMP_GOLOMB, {{"ci"}, {"header"}, {"golomb"}}},
    };
    for (const flag_case &fc : cases) {
        SCOPED_TRACE(fc.name);
        std::vector<json> docs;
        EXPECT_EQ(dump(params(fc.flags), &docs), 0);
        ASSERT_EQ(docs.size(), 1u);
        EXPECT_EQ(docs[0].get("volume")->text, "0");
        const json &list = pages_of(docs[0]);
        if (fc.flags == AR_DUMP_PAGE_HDR) {
            ASSERT_EQ(list.items.size(), pages);
            for (uint32_t i = 0; i < pages; i++) {
                const json &pg = list.items[i];
                EXPECT_EQ(pg.get("offset")->text, std::to_string(i * AR_PAGE_SIZE));
                EXPECT_EQ(pg.fields.size(), 7u) << "nothing beside the page header";
            }
            EXPECT_EQ(list.items[7].get("status")->text, "Hole");
            EXPECT_EQ(list.items[0].get("status")->text, "OK");
            continue;
        }
        // Without AR_DUMP_PAGE_HDR a page with no selected part prints no object at all, so the
        // list can be shorter than the archive: the row several_parts gets 3 objects from 8 pages.
        ASSERT_EQ(list.items.size(), fc.keys.size());
        for (size_t i = 0; i < fc.keys.size(); i++) {
            std::vector<std::string> got;
            for (const auto &f : list.items[i].fields)
                got.push_back(f.first);
            EXPECT_EQ(got, fc.keys[i]);
        }
    }
}

TEST_F(ArchiveDump, PartsNestInsideThePageHeaders) {
    uint32_t pages = write_archive();
    std::vector<json> docs;
    // With these flags a part is a field inside its page's object, so the list again has one entry
    // for each page.
    EXPECT_EQ(dump(params(0x7F), &docs), 0);
    ASSERT_EQ(docs.size(), 1u);
    const json &list = pages_of(docs[0]);
    ASSERT_EQ(list.items.size(), pages);
    // Header page 0 carries the whole header; page 1 (inside it) only its
    // page header.
    const json *hdr = list.items[0].get("header");
    ASSERT_NE(hdr, nullptr);
    EXPECT_NE(hdr->get("lsm"), nullptr);
    EXPECT_EQ(hdr->get("aligned_size")->text, "8192");
    EXPECT_EQ(list.items[1].get("header"), nullptr);
    ASSERT_NE(list.items[2].get("ci"), nullptr);
    EXPECT_EQ(list.items[2].get("ci")->get("offset")->text, std::to_string(2 * AR_PAGE_SIZE));
    ASSERT_NE(list.items[3].get("header"), nullptr);
    EXPECT_EQ(list.items[3].get("header")->get("magic")->text, "LEAF");
    ASSERT_NE(list.items[4].get("golomb"), nullptr);
    EXPECT_EQ(list.items[4].get("golomb")->get("lvl")->text, "3");
    for (uint32_t i : {5u, 6u, 7u})
        EXPECT_EQ(list.items[i].fields.size(), 7u) << i;

    // The fixed part alone: no items.
    docs.clear();
    EXPECT_EQ(dump(params(AR_DUMP_PAGE_HDR | AR_DUMP_HDR_FIXED), &docs), 0);
    ASSERT_EQ(docs.size(), 1u);
    // Looked up again, as clearing docs destroyed the object hdr pointed to.
    hdr = pages_of(docs[0]).items[0].get("header");
    ASSERT_NE(hdr, nullptr);
    EXPECT_EQ(hdr->get("lsm"), nullptr);
    EXPECT_EQ(hdr->get("magic")->text, "ARCH");
}

TEST_F(ArchiveDump, DamagedRecordsPrintNothingButThePageHeader) {
    bytes img;
    // make_page seals these with a correct checksum, so the damage is in the record alone and not
    // in the page around it.
    append(&img, make_page(1, {'X', 'R', 'C', 'H'}));  // header page without magic
    append(&img, make_page(2, bytes(16, 0xEE)));         // commit info without magic
    bytes golomb(30, 0);
    golomb[0] = 10;  // level index out of range
    append(&img, make_page(5, golomb));
    put_file(name_, img);
    std::vector<json> docs;
    EXPECT_EQ(dump(params(AR_DUMP_CI | AR_DUMP_HDR | AR_DUMP_GOLOMB), &docs), 0);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_TRUE(pages_of(docs[0]).items.empty());
    docs.clear();
    EXPECT_EQ(dump(params(0x7F), &docs), 0);
    ASSERT_EQ(docs.size(), 1u);
    const json &list = pages_of(docs[0]);
    ASSERT_EQ(list.items.size(), 3u);
    for (const json &pg : list.items)
        EXPECT_EQ(pg.fields.size(), 7u);
}

TEST_F(ArchiveDump, OffsetAndLengthPickPagesOfOneVolume) {
    bytes img;
    for (uint8_t t : {3, 4, 5, 9})
        append(&img, make_page(t));
    img.resize(img.size() + 100, 0);  // a partial page at the end is left out
    put_file(name_, img);
    // A length of 0 runs to the end of the file, 4097 rounds down to one page, and a range past
    // the end is cut short. An offset behind the file gives an empty list and still returns 0.
    struct range_case {
        uint64_t offset, length;
        std::vector<uint64_t> pages;
    } cases[] = {
        {0, 0, {0, 1, 2, 3}},
        {AR_PAGE_SIZE, AR_PAGE_SIZE, {1}},
        {AR_PAGE_SIZE, AR_PAGE_SIZE + 1, {1}},
        {2 * AR_PAGE_SIZE, 100 * AR_PAGE_SIZE, {2, 3}},
        {10 * AR_PAGE_SIZE, 0, {}},
    };
    for (const range_case &rc : cases) {
        SCOPED_TRACE(testing::Message() << rc.offset << "+" << rc.length);
        ar_dump_params prm = params(AR_DUMP_PAGE_HDR);
        prm.offset = rc.offset;
        prm.length = rc.length;
        std::vector<json> docs;
        EXPECT_EQ(dump(prm, &docs), 0);
        ASSERT_EQ(docs.size(), 1u);
        std::vector<uint64_t> got;
        for (const json &pg : pages_of(docs[0]).items)
            got.push_back(std::stoull(pg.get("offset")->text) / AR_PAGE_SIZE);
        EXPECT_EQ(got, rc.pages);
    }
    // 4 * 4096 + 100 = 16484 bytes. The rows log to the same capture, so the line is asked for at
    // least once.
    EXPECT_GE(log_.count("file size 16484 offs=4096 len=4096 end=8192", EVL_LOG_INFO), 1u);
}

TEST_F(ArchiveDump, VolumesOfTheRangeInAscendingOrder) {
    std::string base = name_.substr(0, name_.size() - 5);
    put_file(name_, make_page(3));
    // Volume i holds i pages, so the page count proves that the right file was read under each
    // volume number. Volume 3 is left out to make a gap.
    for (uint32_t i : {1u, 2u, 4u}) {
        bytes img;
        for (uint32_t n = 0; n < i; n++)
            append(&img, make_page(9));
        char vol[16];
        snprintf(vol, sizeof(vol), "-%04u.zepx", i);
        put_file(base + vol, img);
    }
    // Carries the missing number under another base name; the dump must not take it for this
    // archive's volume 3.
    put_file("other-0003.zepx", make_page(3));
    struct vol_case {
        uint32_t first, last;
        std::vector<uint32_t> vols;
    } cases[] = {
        {0, 0, {0}}, {1, 2, {1, 2}}, {0, 100, {0, 1, 2, 4}}, {3, 3, {}}, {2, 4, {2, 4}},
    };
    for (const vol_case &vc : cases) {
        SCOPED_TRACE(testing::Message() << vc.first << ".." << vc.last);
        ar_dump_params prm = params(AR_DUMP_PAGE_HDR);
        prm.vol_start = vc.first;
        prm.vol_end = vc.last;
        std::vector<json> docs;
        EXPECT_EQ(dump(prm, &docs), 0);
        std::vector<uint32_t> got;
        // One document is printed for each volume found, and a gap prints nothing: 0..100 gives
        // four documents, 3..3 none, and both succeed.
        for (const json &d : docs) {
            uint32_t v = uint32_t(std::stoul(d.get("volume")->text));
            got.push_back(v);
            EXPECT_EQ(pages_of(d).items.size(), v ? v : 1u);
        }
        EXPECT_EQ(got, vc.vols);
    }
}

TEST_F(ArchiveDump, RefusedParameters) {
    put_file(name_, make_page(3));
    struct bad_case {
        const char *name;
        // Filled in the order progress, vol_start, vol_end, offset, length, flags.
        ar_dump_params prm;
        const char *line;
    } cases[] = {
        {"reversed_volumes", {nullptr, 2, 1, 0, 0, 1}, "archive_dump_all_pages: vol_end=1 < vol_start=2"},
        {"offset_with_volume_range", {nullptr, 0, 1, AR_PAGE_SIZE, 0, 1},
         "archive_dump_all_pages: offset and length options are valid only for single volume"},
        {"length_with_volume_range", {nullptr, 0, 1, 0, AR_PAGE_SIZE, 1},
         "archive_dump_all_pages: offset and length options are valid only for single volume"},
        {"no_flags", {nullptr, 0, 0, 0, 0, 0}, "archive_dump_pages: flags=0 nothing to do"},
    };
    for (const bad_case &bc : cases) {
        SCOPED_TRACE(bc.name);
        // Two rows expect the same line, so the log is cleared to count it once in each.
        log_.clear();
        std::vector<json> docs;
        std::string raw;
        EXPECT_EQ(dump(bc.prm, &docs, &raw), AR_E_INVALID);
        EXPECT_EQ(raw, "");
        EXPECT_EQ(log_.count(bc.line, EVL_LOG_ERR), 1u);
    }
}

TEST_F(ArchiveDump, ReadFailuresEndTheListCleanly) {
    bytes img;
    for (int i = 0; i < 3; i++)
        append(&img, make_page(3));
    put_file(name_, img);

    // The file's three pages are asked for in one read of 12288 bytes, so failing the first read
    // loses all of them.
    tb_->fail(test_op::pread, 1, EVL_EIO);
    std::vector<json> docs;
    std::string raw;
    EXPECT_EQ(dump(params(AR_DUMP_PAGE_HDR), &docs, &raw), AR_E_IO);
    // The opening was already printed when the read failed, so the dump still has to close the
    // list and the object.
    EXPECT_EQ(raw, "{\"volume\": 0, \"pages\": [" "]}\n");
    EXPECT_EQ(log_.count("failed to read 12288 bytes at 0/12288 from '", EVL_LOG_ERR), 1u);

    // Less than a page: a warning, and what was read so far.
    tb_->clear_faults();
    // 100 bytes do not make a page, so the list is empty, yet the result is 0: a short read counts
    // as a warning and not as an error.
    tb_->short_io(test_op::pread, 1, 100);
    docs.clear();
    EXPECT_EQ(dump(params(AR_DUMP_PAGE_HDR), &docs), 0);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_TRUE(pages_of(docs[0]).items.empty());
    EXPECT_EQ(log_.count("incomplete read 100/12288 bytes at 0/12288 from '", EVL_LOG_WARN), 1u);

    tb_->clear_faults();
    // The size is asked for before the document is begun, so this failure prints nothing.
    tb_->fail(test_op::get_size, 1, EVL_EIO);
    docs.clear();
    EXPECT_EQ(dump(params(AR_DUMP_PAGE_HDR), &docs, &raw), AR_E_IO);
    EXPECT_EQ(raw, "");
    EXPECT_EQ(log_.count("failed to get size of '", EVL_LOG_ERR), 1u);
}

TEST_F(ArchiveDump, ProgressCoversTheRange) {
    bytes img;
    // 600 * 4096 = 2457600 bytes against 2097152 in a chunk, so the dump needs a second read.
    for (int i = 0; i < 600; i++)  // more than one 2 MiB chunk
        append(&img, make_page(9));
    put_file(name_, img);
    // Static because the callback captures nothing and could not reach a local vector.
    static std::vector<uint32_t> seen;
    seen.clear();
    ar_progress prog = {};
    prog.cb = [](ar_progress *p) { seen.push_back(p->permille); };
    prog.bytes_read = 12345;  // reset by the dump
    ar_dump_params prm = params(AR_DUMP_PAGE_HDR);
    prm.progress = &prog;
    // Skips the first page, so the totals must count the 599 pages of the range and not the 600 of
    // the file.
    prm.offset = AR_PAGE_SIZE;
    std::vector<json> docs;
    EXPECT_EQ(dump(prm, &docs), 0);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(pages_of(docs[0]).items.size(), 599u);
    EXPECT_EQ(prog.total, 599 * AR_PAGE_SIZE);
    EXPECT_EQ(prog.bytes_read, 599 * AR_PAGE_SIZE);
    ASSERT_FALSE(seen.empty());
    // The last report has to be the full 1000 permille, not the step before it.
    EXPECT_EQ(seen.back(), 1000u);
}

}  // namespace

namespace {

TEST_F(ArchiveDump, HeaderDumpPrintsTheNewestHeader) {
    write_archive();
    int r = 1;
    std::string out;
    ar_error err;
    ar_error_init(&err);
    co([&] {
        ar_io_dir *dir = tb_->open_root();
        testing::internal::CaptureStdout();
        r = archive_dump_headers(dir, name_.c_str(), -1, -1, &err);
        out = testing::internal::GetCapturedStdout();
        ar_io_dir_put(dir);
    });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(err.code, 0);
    std::vector<json> docs;
    json_reader rd(out);
    ASSERT_TRUE(rd.read_all(&docs)) << out;
    ASSERT_EQ(docs.size(), 1u);
    // Here the header is the document itself, with no pages list around it.
    EXPECT_EQ(docs[0].get("offset")->text, "0");
    EXPECT_EQ(docs[0].get("magic")->text, "ARCH");
    EXPECT_NE(docs[0].get("volumes"), nullptr);
    ar_error_fini(&err);
}

TEST_F(ArchiveDump, HeaderDumpOfNoArchive) {
    struct none_case {
        const char *name;
        bytes image;  // empty: no file
    } cases[] = {
        {"missing", {}},
        {"pages_without_commit_info", make_page(9)},
    };
    for (const none_case &nc : cases) {
        SCOPED_TRACE(nc.name);
        std::string name = next_name("hdr");
        if (!nc.image.empty())
            put_file(name, nc.image);
        log_.clear();
        int r = 0;
        std::string out;
        co([&] {
            ar_io_dir *dir = tb_->open_root();
            testing::internal::CaptureStdout();
            r = archive_dump_headers(dir, name.c_str(), -1, -1, nullptr);
            out = testing::internal::GetCapturedStdout();
            ar_io_dir_put(dir);
        });
        // Only the sign is checked, as the two rows may fail with different errors.
        EXPECT_LT(r, 0);
        EXPECT_EQ(out, "");
        EXPECT_EQ(log_.count("failed to open archive path=\"", EVL_LOG_ERR), 1u);
    }
}

}  // namespace
