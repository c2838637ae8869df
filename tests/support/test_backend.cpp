// Configurable test back end: the forwarding wrapper and the in-memory tree
// it forwards to by default.
#include "support/test_backend.h"

#include "io/archive_io_dir.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_err.h"
#include "runtime/evl_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>

namespace {

// Indexed by the numeric value of test_op, so the strings must stand in the order of the enum. The
// static_assert below checks only how many there are. "stat" stands twice because dir_stat and
// file_stat are separate operations that share one printed name.
const char *const k_op_names[] = {
    "opendir", "readdir", "closedir", "open_dir", "open_file", "rename", "unlink", "commit_unlinks",
    "stat", "mkdir", "rmdir", "destroy", "get_size", "pread", "pwrite", "preadv", "pwritev", "sync",
    "truncate", "punch_hole", "stat", "close", "lock", "set_log_tag",
};
static_assert(sizeof(k_op_names) / sizeof(k_op_names[0]) == size_t(test_op::count));

// Fills `err` only when the caller passed one and it holds no error yet, so the first failure
// reported wins. Message and path are duplicated, but `operation` is stored as the bare pointer
// and must outlive the error; callers pass string literals or entries of k_op_names.
void set_err(ar_error *err, int code, const char *message, const std::string &path, const char *operation) {
    if (!err || err->code != 0)
        return;
    err->code = code;
    err->kind = AR_ERROR_KIND_OTHER;
    err->message = evl_strdup(message);
    err->path = evl_strdup(path.c_str());
    err->operation = operation;
}

// Resolves a name against a directory path. An absolute name replaces the directory, an empty name
// means the directory itself, and a slash is added only where none stands: "/mem" and "a" give
// "/mem/a", and so do "/mem/" and "a".
std::string join(const char *dir, const char *name) {
    if (name[0] == '/')
        return name;
    std::string p = dir;
    if (!*name)
        return p;
    if (p.empty() || p.back() != '/')
        p += '/';
    return p + name;
}

uint64_t now_ns() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

}  // namespace

// ---------------------------------------------------------------------------
// In-memory tree

namespace {

// Used in two places that must agree with themselves: the allocation accounting of the in-memory
// files, and the unit in which the power-cut records save and restore file contents.
constexpr uint64_t k_block = 4096;
constexpr const char *k_mem_root = "/mem";

// One lock byte: shared holders and an exclusive one.
struct mem_byte_lock {
    uint32_t shared = 0;
    bool excl = false;
};

// Held by shared_ptr from both the path map and each open file. Unlinking or replacing a name only
// drops the map's reference, so handles that are already open keep reading and writing the same
// node.
struct mem_node {
    bool is_dir = false;
    std::vector<uint8_t> data;
    // Bookkeeping for alloc_size only: `data` holds every byte up to the file size, holes
    // included, so reads do not look at this set.
    std::set<uint64_t> blocks;  // allocated 4 KiB blocks
    uint64_t mtime_ns = 0;
    mem_byte_lock read_byte;
    mem_byte_lock write_byte;
};

// One open directory scan. Callers are handed a pointer to `entry` and the slots cast it back to
// the whole listing, so `entry` must stay the first member. `entry.name` points into `names`,
// which therefore must not change once the scan has started.
struct mem_listing {
    ar_io_listing entry;
    std::vector<std::pair<std::string, uint32_t>> names;
    size_t next = 0;
};

}  // namespace

// The tree is a flat sorted map, so everything below a directory sits in one contiguous run of
// keys. The mutex covers the map and the contents and lock bytes of the nodes. Directory and file
// handles share ownership, so the tree lives as long as its last handle.
struct test_mem_fs {
    std::mutex m;
    std::map<std::string, std::shared_ptr<mem_node>> nodes;  // by full path
    uint32_t flags = 0;
};

namespace {

struct mem_dir {
    std::shared_ptr<test_mem_fs> fs;
};

struct mem_file {
    std::shared_ptr<test_mem_fs> fs;
    std::shared_ptr<mem_node> node;
    // What this one handle holds on each lock byte of its node: F_UNLCK, F_RDLCK or F_WRLCK. The
    // node only knows totals, so mem_lock_byte needs this to tell the handle's own hold from those
    // of others.
    int read_lock = F_UNLCK;
    int write_lock = F_UNLCK;
};

mem_dir *mdir(const ar_io_dir *dir) { return static_cast<mem_dir *>(dir->priv); }
mem_file *mfile(const ar_io_file *file) { return static_cast<mem_file *>(file->priv); }

// Takes the positive error code, records it in `err` and returns it negated, so that a slot can
// fail with a single return statement.
int mem_fail(int r, const std::string &path, const char *op, ar_error *err) {
    set_err(err, r, evl_strerror(r), path, op);
    return -r;
}

// Expects a path with at least one slash. "/mem/a" gives "/mem", and "/mem" gives "/", which has
// no entry in the tree.
std::string parent_of(const std::string &path) {
    size_t s = path.rfind('/');
    return s == 0 ? "/" : path.substr(0, s);
}

std::shared_ptr<mem_node> find(test_mem_fs *fs, const std::string &path) {
    auto it = fs->nodes.find(path);
    return it == fs->nodes.end() ? nullptr : it->second;
}

bool parent_is_dir(test_mem_fs *fs, const std::string &path) {
    auto p = find(fs, parent_of(path));
    return p && p->is_dir;
}

// Keys below `path` (not `path` itself).
std::vector<std::string> below(test_mem_fs *fs, const std::string &path) {
    std::vector<std::string> out;
    // The trailing slash keeps siblings with a common beginning out: below "/mem/a" it finds
    // "/mem/a/x" but not "/mem/ab". The keys are returned as copies, so callers can insert into
    // and erase from the map while they walk the result.
    std::string prefix = path + "/";
    for (auto it = fs->nodes.lower_bound(prefix); it != fs->nodes.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        out.push_back(it->first);
    return out;
}

void mem_stat_node(const mem_node &n, ar_io_stat *st) {
    st->mode = n.is_dir ? 0x41C0 : 0x8180;
    st->size = n.is_dir ? 0 : n.data.size();
    // Counts allocated blocks, not bytes, so it can lie on either side of the size: a file of one
    // written byte reports 4096, while a file grown by truncate alone reports 0.
    st->alloc_size = n.blocks.size() * k_block;
    st->flags = 0;
    st->mtime_ns = n.mtime_ns;
}

// File slots.

int mem_get_size(ar_io_file *file, uint64_t *size, ar_error *) {
    std::lock_guard<std::mutex> g(mfile(file)->fs->m);
    *size = mfile(file)->node->data.size();
    return 0;
}

// The caller holds the tree's mutex, as for mem_write. A read that crosses the end is shortened,
// and one that starts at or past it returns 0: with a size of 10, reading 5 bytes at offset 8
// returns 2.
int64_t mem_read(mem_node &n, void *buf, uint64_t len, uint64_t off) {
    if (off >= n.data.size())
        return 0;
    uint64_t k = std::min<uint64_t>(len, n.data.size() - off);
    std::memcpy(buf, n.data.data() + off, k);
    return int64_t(k);
}

int64_t mem_write(mem_node &n, const void *buf, uint64_t len, uint64_t off) {
    // A write past the end first grows the file. resize fills the gap with zeros, and the gap gets
    // no blocks, so it counts as a hole.
    if (off + len > n.data.size())
        n.data.resize(off + len);
    std::memcpy(n.data.data() + off, buf, len);
    // Marks each block the write touches: 10 bytes at offset 4090 end at byte 4099 and mark blocks
    // 0 and 1. The test of `len` keeps an empty write from computing the last byte as off - 1,
    // which would wrap at offset 0.
    for (uint64_t b = off / k_block; len && b <= (off + len - 1) / k_block; b++)
        n.blocks.insert(b);
    n.mtime_ns = now_ns();
    return int64_t(len);
}

int64_t mem_pread(ar_io_file *file, void *buf, uint32_t len, uint64_t off, ar_error *) {
    std::lock_guard<std::mutex> g(mfile(file)->fs->m);
    return mem_read(*mfile(file)->node, buf, len, off);
}

int64_t mem_pwrite(ar_io_file *file, uint8_t, const void *buf, uint32_t len, uint64_t off, ar_error *) {
    std::lock_guard<std::mutex> g(mfile(file)->fs->m);
    return mem_write(*mfile(file)->node, buf, len, off);
}

int64_t mem_preadv(ar_io_file *file, uint32_t count, const ar_io_vec *vec, uint64_t off, ar_error *) {
    std::lock_guard<std::mutex> g(mfile(file)->fs->m);
    // Both the result and the distance from `off` at which the next buffer starts. The mutex is
    // held across the whole vector, so no other call on the tree gets in between two buffers.
    int64_t total = 0;
    for (uint32_t i = 0; i < count; i++) {
        int64_t r = mem_read(*mfile(file)->node, vec[i].buf, vec[i].len, off + uint64_t(total));
        total += r;
        // A buffer that was not filled means the end of the file was reached, so the remaining
        // buffers could get nothing.
        if (uint64_t(r) < vec[i].len)
            break;
    }
    return total;
}

int64_t mem_pwritev(ar_io_file *file, uint8_t, uint32_t count, const ar_io_vec *vec, uint64_t off, ar_error *) {
    std::lock_guard<std::mutex> g(mfile(file)->fs->m);
    int64_t total = 0;
    for (uint32_t i = 0; i < count; i++)
        total += mem_write(*mfile(file)->node, vec[i].buf, vec[i].len, off + uint64_t(total));
    return total;
}

// Memory has nothing to flush. What would be lost without a sync is worked out by the wrapper's
// power-cut records, not by this tree.
int mem_sync(ar_io_file *, uint32_t, ar_error *) { return 0; }

int mem_truncate(ar_io_file *file, uint64_t size, ar_error *) {
    std::lock_guard<std::mutex> g(mfile(file)->fs->m);
    mem_node &n = *mfile(file)->node;
    n.data.resize(size);
    // Rounds up so that a block still partly inside the file stays allocated: size 5000 gives 2,
    // which keeps blocks 0 and 1 and drops the rest, and size 0 drops them all. Growing the file
    // allocates nothing.
    n.blocks.erase(n.blocks.lower_bound((size + k_block - 1) / k_block), n.blocks.end());
    n.mtime_ns = now_ns();
    return 0;
}

int mem_punch_hole(ar_io_file *file, uint32_t count, const ar_io_range *ranges, ar_error *) {
    std::lock_guard<std::mutex> g(mfile(file)->fs->m);
    mem_node &n = *mfile(file)->node;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t off = ranges[i].offset, end = off + ranges[i].length;
        // Zeroing stops at the end of the file, so punching a hole leaves the size as it was.
        uint64_t zend = std::min<uint64_t>(end, n.data.size());
        if (off < zend)
            std::memset(n.data.data() + off, 0, zend - off);
        // Only blocks that lie wholly inside the range are freed; those at its edges are zeroed in
        // part but stay allocated. Offset 100 and length 8192 end at 8292: the loop starts at
        // block 1, frees it, and stops at block 2, which ends at 12288.
        for (uint64_t b = (off + k_block - 1) / k_block; (b + 1) * k_block <= end; b++)
            n.blocks.erase(b);
    }
    return 0;
}

int mem_fstat(ar_io_file *file, ar_io_stat *st, ar_error *) {
    std::lock_guard<std::mutex> g(mfile(file)->fs->m);
    mem_stat_node(*mfile(file)->node, st);
    return 0;
}

// Moves one handle's hold on a lock byte from `*state` to `type`; -22 on a
// conflict with another handle.
int mem_lock_byte(mem_byte_lock &b, int *state, int type) {
    // The handle's own hold is taken out first, so that it does not conflict with itself. A handle
    // that is the only shared holder sees 0 others and can go straight to exclusive.
    uint32_t others_shared = b.shared - (*state == F_RDLCK ? 1 : 0);
    bool others_excl = b.excl && *state != F_WRLCK;
    // Checked before anything is changed, so after a conflict the handle still has what it had. A
    // request for F_UNLCK matches neither case and cannot fail, which is why mem_close can ignore
    // the result.
    if ((type == F_RDLCK && others_excl) || (type == F_WRLCK && (others_excl || others_shared)))
        return -EVL_ELOCKED;
    // The old hold is given up and the new one taken in separate steps, which also makes asking
    // again for the type already held come out even: a shared count of 1 goes to 0 and back to 1.
    if (*state == F_RDLCK)
        b.shared--;
    if (*state == F_WRLCK)
        b.excl = false;
    if (type == F_RDLCK)
        b.shared++;
    if (type == F_WRLCK)
        b.excl = true;
    *state = type;
    return 0;
}

// The local back end's lock levels on the two lock bytes.
int mem_lock(ar_io_file *file, int32_t level, ar_error *err) {
    // Readers share the read byte and a writer owns the write byte, so one writer and many readers
    // can coexist. The exclusive level also owns the read byte, which shuts readers out.
    mem_file *f = mfile(file);
    std::lock_guard<std::mutex> g(f->fs->m);
    mem_node &n = *f->node;
    int r = 0;
    switch (level) {
    case AR_LOCK_NONE:
        r = mem_lock_byte(n.read_byte, &f->read_lock, F_UNLCK);
        if (r == 0)
            r = mem_lock_byte(n.write_byte, &f->write_lock, F_UNLCK);
        break;
    case AR_LOCK_READ:
        evl_assert(f->write_lock == F_UNLCK && f->read_lock != F_WRLCK);
        r = mem_lock_byte(n.read_byte, &f->read_lock, F_RDLCK);
        break;
    case AR_LOCK_WRITE:
        evl_assert(f->read_lock != F_RDLCK);
        // Owning the read byte means the handle is at the exclusive level, where it also owns the
        // write byte. Stepping down therefore only gives the read byte back; from any other state
        // the write byte has to be taken.
        r = f->read_lock == F_WRLCK ? mem_lock_byte(n.read_byte, &f->read_lock, F_UNLCK)
                                    : mem_lock_byte(n.write_byte, &f->write_lock, F_WRLCK);
        break;
    case AR_LOCK_EXCL:
        evl_assert(f->read_lock != F_RDLCK);
        // The write byte comes first, so that writers exclude each other before readers are
        // considered. When readers then block the second step, the write byte stays held and the
        // handle is left at the write level.
        r = mem_lock_byte(n.write_byte, &f->write_lock, F_WRLCK);
        if (r == 0)
            r = mem_lock_byte(n.read_byte, &f->read_lock, F_WRLCK);
        break;
    default:
        evl_bug("bad lock level %d on %s", level, file->path);
    }
    return r < 0 ? mem_fail(-r, file->path, "lock", err) : 0;
}

int mem_close(ar_io_file *file, ar_error *) {
    // Drops whatever locks the handle still holds, so that closing without unlocking does not
    // block others. The inner scope ends the lock before `f` is deleted, because `f` may own the
    // last reference to the tree and with it the mutex.
    mem_file *f = mfile(file);
    {
        std::lock_guard<std::mutex> g(f->fs->m);
        mem_lock_byte(f->node->read_byte, &f->read_lock, F_UNLCK);
        mem_lock_byte(f->node->write_byte, &f->write_lock, F_UNLCK);
    }
    delete f;
    ar_io_file_free(file);
    return 0;
}

void mem_set_log_tag(ar_io_file *, const char *, ...) {}

// Directory slots.

ar_io_dir *mem_new_dir(const std::shared_ptr<test_mem_fs> &fs, const std::string &path);

int mem_opendir(ar_io_dir *dir, uint32_t, ar_io_listing **out, ar_error *err) {
    *out = nullptr;
    test_mem_fs *fs = mdir(dir)->fs.get();
    std::lock_guard<std::mutex> g(fs->m);
    auto n = find(fs, dir->path);
    if (!n || !n->is_dir)
        return mem_fail(n ? EVL_EINVAL : EVL_ENOENT, dir->path, "opendir", err);
    // A snapshot of the names is taken under the mutex, so later changes to the tree do not
    // disturb a scan in progress, and mem_readdir needs no lock.
    auto *l = new mem_listing;
    std::string prefix = std::string(dir->path) + "/";
    // `below` returns the whole subtree. A further slash after the prefix marks a deeper entry, so
    // a scan of "/mem" takes "/mem/d" and skips "/mem/d/f".
    for (const auto &key : below(fs, dir->path))
        if (key.find('/', prefix.size()) == std::string::npos)
            l->names.push_back({key.substr(prefix.size()), fs->nodes[key]->is_dir ? 0x41C0u : 0x8180u});
    // An empty directory returns 0 and leaves `*out` null, so there is no listing to close.
    // Otherwise the call returns 1 with the first entry already loaded, and mem_readdir carries on
    // from the second.
    if (l->names.empty()) {
        delete l;
        return 0;
    }
    l->entry.name = l->names[0].first.c_str();
    l->entry.mode = l->names[0].second;
    l->next = 1;
    *out = &l->entry;
    return 1;
}

int mem_readdir(ar_io_dir *, ar_io_listing *listing, ar_error *) {
    auto *l = reinterpret_cast<mem_listing *>(listing);
    // At the end 0 is returned and the entry keeps the last name. The listing itself is freed only
    // by mem_closedir.
    if (l->next >= l->names.size())
        return 0;
    l->entry.name = l->names[l->next].first.c_str();
    l->entry.mode = l->names[l->next].second;
    l->next++;
    return 1;
}

void mem_closedir(ar_io_dir *, ar_io_listing *listing) { delete reinterpret_cast<mem_listing *>(listing); }

int mem_open_dir(ar_io_dir *dir, const char *name, ar_io_dir **out, ar_error *err) {
    *out = nullptr;
    std::string path = join(dir->path, name);
    test_mem_fs *fs = mdir(dir)->fs.get();
    {
        std::lock_guard<std::mutex> g(fs->m);
        auto n = find(fs, path);
        if (!n || !n->is_dir)
            return mem_fail(n ? EVL_EINVAL : EVL_ENOENT, path, "open_dir", err);
    }
    *out = mem_new_dir(mdir(dir)->fs, path);
    return 0;
}

int mem_open_file(ar_io_dir *dir, const char *name, uint32_t flags, ar_io_file **out, ar_error *err) {
    *out = nullptr;
    std::string path = join(dir->path, name);
    test_mem_fs *fs = mdir(dir)->fs.get();
    std::shared_ptr<mem_node> n;
    {
        // Lookup, the AR_O_EXCL check and creation happen under one hold of the mutex, so two
        // exclusive creators of the same name cannot both succeed.
        std::lock_guard<std::mutex> g(fs->m);
        n = find(fs, path);
        if (n && n->is_dir)
            return mem_fail(EVL_EISDIR, path, "open_file", err);
        if (n && (flags & AR_O_CREAT) && (flags & AR_O_EXCL))
            return mem_fail(EVL_EEXIST, path, "open_file", err);
        if (!n) {
            // A missing parent directory is reported the same way as a missing file. Parents are
            // not created on the way.
            if (!(flags & AR_O_CREAT) || !parent_is_dir(fs, path))
                return mem_fail(EVL_ENOENT, path, "open_file", err);
            n = std::make_shared<mem_node>();
            n->mtime_ns = now_ns();
            fs->nodes[path] = n;
        }
        // Truncation applies only to handles opened for writing. A read-only open with AR_O_TRUNC
        // leaves the contents alone.
        if ((flags & AR_O_TRUNC) && (flags & (AR_O_WRONLY | AR_O_RDWR))) {
            n->data.clear();
            n->blocks.clear();
        }
    }
    ar_io_file *file = ar_io_file_create(path.c_str());
    file->priv = new mem_file{mdir(dir)->fs, n};
    ar_io_file_ops &ops = file->ops;
    ops.get_size = mem_get_size;
    ops.pread = mem_pread;
    ops.preadv = mem_preadv;
    ops.stat = mem_fstat;
    ops.close = mem_close;
    ops.lock = mem_lock;
    ops.set_log_tag = mem_set_log_tag;
    // The slots that change the file are set only for handles opened for writing. The wrapper
    // offers a slot only when its inner handle has one.
    if (flags & (AR_O_WRONLY | AR_O_RDWR)) {
        ops.pwrite = mem_pwrite;
        ops.pwritev = mem_pwritev;
        ops.sync = mem_sync;
        ops.truncate = mem_truncate;
        ops.punch_hole = mem_punch_hole;
    }
    *out = file;
    return 0;
}

int mem_rename(ar_io_dir *dir, const char *old_name, const char *new_name, ar_error *err) {
    std::string from = join(dir->path, old_name), to = join(dir->path, new_name);
    test_mem_fs *fs = mdir(dir)->fs.get();
    std::lock_guard<std::mutex> g(fs->m);
    auto n = find(fs, from);
    if (!n || !parent_is_dir(fs, to))
        return mem_fail(EVL_ENOENT, from, "rename", err);
    auto t = find(fs, to);
    // An existing target may be replaced only when both sides are files. A directory as target
    // gives EVL_EISDIR, and moving a directory onto a file gives EVL_EINVAL.
    if (t && (t->is_dir || n->is_dir))
        return mem_fail(t->is_dir ? EVL_EISDIR : EVL_EINVAL, to, "rename", err);
    // Moving a directory means renaming each key below it, because the map stores full paths: with
    // "/mem/a" going to "/mem/b", the key "/mem/a/x" keeps its tail "/x" and becomes "/mem/b/x".
    for (const auto &key : below(fs, from)) {
        fs->nodes[to + key.substr(from.size())] = fs->nodes[key];
        fs->nodes.erase(key);
    }
    // The old name goes first, so that renaming a file to its own name ends with the entry in
    // place. `n` keeps the node alive in between.
    fs->nodes.erase(from);
    fs->nodes[to] = n;
    return 0;
}

int mem_unlink(ar_io_dir *dir, const char *name, ar_error *err) {
    std::string path = join(dir->path, name);
    test_mem_fs *fs = mdir(dir)->fs.get();
    std::lock_guard<std::mutex> g(fs->m);
    auto n = find(fs, path);
    if (!n || n->is_dir)
        return mem_fail(n ? EVL_EISDIR : EVL_ENOENT, path, "unlink", err);
    // Only the name is removed. Handles that are open on the file keep its node through their own
    // reference.
    fs->nodes.erase(path);
    return 0;
}

int mem_stat(ar_io_dir *dir, const char *name, uint32_t, ar_io_stat *st, ar_error *err) {
    std::string path = join(dir->path, name);
    test_mem_fs *fs = mdir(dir)->fs.get();
    std::lock_guard<std::mutex> g(fs->m);
    auto n = find(fs, path);
    if (!n)
        return mem_fail(EVL_ENOENT, path, "stat", err);
    mem_stat_node(*n, st);
    return 0;
}

int mem_mkdir(ar_io_dir *dir, const char *name, ar_error *err) {
    std::string path = join(dir->path, name);
    test_mem_fs *fs = mdir(dir)->fs.get();
    std::lock_guard<std::mutex> g(fs->m);
    if (find(fs, path))
        return mem_fail(EVL_EEXIST, path, "mkdir", err);
    if (!parent_is_dir(fs, path))
        return mem_fail(EVL_ENOENT, path, "mkdir", err);
    auto n = std::make_shared<mem_node>();
    n->is_dir = true;
    n->mtime_ns = now_ns();
    fs->nodes[path] = n;
    return 0;
}

int mem_rmdir(ar_io_dir *dir, const char *name, uint32_t recursive, ar_error *err) {
    std::string path = join(dir->path, name);
    test_mem_fs *fs = mdir(dir)->fs.get();
    std::lock_guard<std::mutex> g(fs->m);
    auto n = find(fs, path);
    if (!n || !n->is_dir)
        return mem_fail(n ? EVL_EINVAL : EVL_ENOENT, path, "rmdir", err);
    // Without `recursive` a directory with anything in it is refused with EVL_EBUSY; with it, the
    // whole subtree goes in the same hold of the mutex, so no caller sees it half removed.
    auto inside = below(fs, path);
    if (!inside.empty() && !recursive)
        return mem_fail(EVL_EBUSY, path, "rmdir", err);
    for (const auto &key : inside)
        fs->nodes.erase(key);
    fs->nodes.erase(path);
    return 0;
}

void mem_destroy(ar_io_dir *dir) {
    delete mdir(dir);
    dir->priv = nullptr;
    ar_io_dir_destroy(dir);
}

// Initialized by position, so the order must follow the members of ar_io_dir_ops. The null entry
// is commit_unlinks, which this tree does not offer; the wrapper then leaves that slot out too.
const ar_io_dir_ops k_mem_dir_ops = {
    mem_opendir, mem_readdir, mem_closedir, mem_open_dir, mem_open_file, mem_rename,
    mem_unlink,  nullptr,     mem_stat,     mem_mkdir,    mem_rmdir,     mem_destroy,
};

// Each directory handle owns a reference to the tree and takes its flags at creation. mem_destroy
// releases what is allocated here.
ar_io_dir *mem_new_dir(const std::shared_ptr<test_mem_fs> &fs, const std::string &path) {
    ar_io_dir *dir = ar_io_dir_create(path.c_str());
    dir->priv = new mem_dir{fs};
    dir->flags = fs->flags;
    dir->ops = k_mem_dir_ops;
    return dir;
}

}  // namespace

// ---------------------------------------------------------------------------
// The wrapper

const char *test_op_name(test_op op) { return k_op_names[size_t(op)]; }

// What a wrapper handle points to. It owns one reference to the inner directory, which the destroy
// slot puts back.
struct test_backend::dir_priv {
    test_backend *tb;
    ar_io_dir *inner;
};

struct test_backend::file_priv {
    test_backend *tb;
    ar_io_file *inner;
    uint64_t node = 0;  // power-cut bookkeeping: the file's record, 0 when untracked
};

// ---------------------------------------------------------------------------
// Power-cut bookkeeping

namespace {

using crash_key = std::pair<std::string, std::string>;  // directory path, name

// Slots that change storage and count towards a cut.
bool is_storage_call(test_op op, uint64_t flags) {
    switch (op) {
    case test_op::pwrite:
    case test_op::pwritev:
    case test_op::sync:
    case test_op::truncate:
    case test_op::punch_hole:
    case test_op::rename:
    case test_op::unlink:
    case test_op::mkdir:
    case test_op::rmdir:
        return true;
    case test_op::open_file:
        // Here `flags` is what enter() received as the offset, because open_file logs its flags in
        // that field. An open with AR_O_CREAT counts even when the file already exists.
        return flags & AR_O_CREAT;
    default:
        return false;
    }
}

// Slots that still run after the cut: they free handles.
bool runs_after_cut(test_op op) {
    return op == test_op::close || op == test_op::closedir || op == test_op::destroy || op == test_op::set_log_tag;
}

// The whole file `name` of `dir` (empty when it cannot be read).
std::vector<uint8_t> read_all(ar_io_dir *dir, const std::string &name) {
    // Works on the inner directory's own slots, so these reads are neither logged nor counted and
    // no fault is injected into them. A read that comes back short shortens the result to the
    // bytes obtained.
    std::vector<uint8_t> out;
    ar_io_file *f = nullptr;
    if (dir->ops.open_file(dir, name.c_str(), 0, &f, nullptr) < 0)
        return out;
    uint64_t size = 0;
    if (f->ops.get_size(f, &size, nullptr) == 0) {
        out.resize(size);
        int64_t n = size ? f->ops.pread(f, out.data(), uint32_t(size), 0, nullptr) : 0;
        out.resize(n > 0 ? uint64_t(n) : 0);
    }
    f->ops.close(f, nullptr);
    return out;
}

uint64_t inner_size(ar_io_file *f) {
    uint64_t size = 0;
    return f->ops.get_size && f->ops.get_size(f, &size, nullptr) == 0 ? size : 0;
}

// Block `b` of `f` as it is now, zeros past the end.
std::vector<uint8_t> read_block(ar_io_file *f, uint64_t b) {
    // The buffer starts as zeros and the result of the read is not needed: whatever a short or
    // failed read leaves untouched already has the value that bytes past the end should have.
    std::vector<uint8_t> out(k_block, 0);
    if (f->ops.pread)
        f->ops.pread(f, out.data(), uint32_t(k_block), b * k_block, nullptr);
    return out;
}

}  // namespace

// An undo record rather than a copy of the storage. The inner back end holds the current state;
// this keeps only what is needed to go back: the last durable bytes of changed blocks, the durable
// sizes, and the name changes since the last directory sync. test_backend guards it with
// crash_lock_.
struct test_backend::crash_state {
    struct node {
        std::string dir, name;  // where it was opened; its current name
        bool linked = true;
        bool sized = false;          // durable_size known
        uint64_t durable_size = 0;   // at the last sync
        std::map<uint64_t, std::vector<uint8_t>> blocks;  // changed since: durable bytes
        std::vector<uint8_t> unlinked_bytes;              // the bytes when it was unlinked or replaced
    };
    enum op_kind { create, unlink, rename };
    // `create` and `unlink` use only `from`; `rename` uses both names. `replaced` is the record
    // that `to` named before the rename, or 0 when the name was free.
    struct name_op {
        op_kind kind;
        std::string dir, from, to;
        uint64_t node = 0, replaced = 0;
    };

    bool on = false;
    bool cut = false;
    uint64_t calls = 0;
    uint64_t cut_at = 0;        // 0: no cut armed
    uint64_t syncs = 0;
    uint64_t fail_sync_at = 0;  // 0: none armed
    uint64_t next_node = 1;
    std::map<uint64_t, node> nodes;
    // Only the present names. A record whose file was unlinked or replaced leaves this map but
    // stays in `nodes`, since undoing the name change may need it again.
    std::map<crash_key, uint64_t> names;  // linked names of the nodes
    std::vector<name_op> ops;             // name changes not durable yet
    // The references keep the inner directories usable for restore_after_cut even after the caller
    // has released its own handles.
    std::map<std::string, ar_io_dir *> dirs;  // inner handles (references) by directory path

    // Finds the record for a name or starts one. Ids begin at 1, which leaves 0 free to mean
    // untracked in file_priv and nothing replaced in name_op.
    uint64_t node_for(const crash_key &k) {
        auto it = names.find(k);
        if (it != names.end())
            return it->second;
        uint64_t id = next_node++;
        node &n = nodes[id];
        n.dir = k.first;
        n.name = k.second;
        names[k] = id;
        return id;
    }
    void keep_dir(const std::string &path, ar_io_dir *inner) {
        if (!dirs.count(path))
            dirs[path] = ar_io_dir_get(inner);
    }
    ~crash_state() {
        for (auto &[path, d] : dirs)
            ar_io_dir_put(d);
    }
};

bool test_backend::crash_on() {
    std::lock_guard<std::mutex> g(crash_lock_);
    // Turns false once the cut has happened, so that later calls leave the records as they were at
    // that moment.
    return crash_ && crash_->on && !crash_->cut;
}

bool test_backend::crash_exists(dir_priv *d, const char *name) {
    // Without a stat slot the name is taken to exist. An open is then not recorded as a creation,
    // and a rename is treated as replacing its target.
    if (!d->inner->ops.stat)
        return true;
    ar_io_stat st = {};
    return d->inner->ops.stat(d->inner, name, 0, &st, nullptr) == 0;
}

void test_backend::crash_opened(dir_priv *d, const char *dir_path, const char *name, uint32_t, bool created,
                                file_priv *f) {
    std::lock_guard<std::mutex> g(crash_lock_);
    crash_state &c = *crash_;
    crash_key k{dir_path, name};
    c.keep_dir(dir_path, d->inner);
    if (created) {
        // A newly created file must not inherit the record of an earlier file of that name, so the
        // name is detached first and node_for hands out a fresh id. Its durable size is 0, and the
        // creation itself stays undoable until the directory is synced.
        c.names.erase(k);
        f->node = c.node_for(k);
        crash_state::node &n = c.nodes[f->node];
        n.sized = true;
        n.durable_size = 0;
        c.ops.push_back({crash_state::create, dir_path, name, {}, f->node, 0});
        return;
    }
    // Opening an existing file reuses its record, so several handles on one file share the same
    // saved blocks and durable size.
    f->node = c.node_for(k);
}

void test_backend::crash_before_change(file_priv *f, uint64_t off, uint64_t len) {
    // Must run before the inner storage is changed, because it reads the old bytes from there. An
    // empty range is turned away here, which also keeps off + len - 1 below from wrapping.
    if (!f->node || !len || !crash_on())
        return;
    bool sized;
    {
        std::lock_guard<std::mutex> g(crash_lock_);
        sized = crash_->nodes[f->node].sized;
    }
    // The durable size is learned at the first change since tracking began, while the file still
    // has it. The inner call is made without the lock, so `sized` is tested again before storing
    // in case another thread was faster.
    if (!sized) {
        uint64_t size = inner_size(f->inner);
        std::lock_guard<std::mutex> g(crash_lock_);
        crash_state::node &n = crash_->nodes[f->node];
        if (!n.sized) {
            n.sized = true;
            n.durable_size = size;
        }
    }
    // Saves each touched block once: 200 bytes at offset 4000 end at byte 4199 and save blocks 0
    // and 1. A block that is already saved is skipped, because its present bytes are newer than
    // the last sync, and emplace likewise keeps the first copy if two threads race.
    for (uint64_t b = off / k_block; b <= (off + len - 1) / k_block; b++) {
        {
            std::lock_guard<std::mutex> g(crash_lock_);
            if (crash_->nodes[f->node].blocks.count(b))
                continue;
        }
        std::vector<uint8_t> pre = read_block(f->inner, b);
        std::lock_guard<std::mutex> g(crash_lock_);
        crash_->nodes[f->node].blocks.emplace(b, std::move(pre));
    }
}

void test_backend::crash_before_truncate(file_priv *f, uint64_t size) {
    if (!f->node || !crash_on())
        return;
    uint64_t cur = inner_size(f->inner);
    // Only the bytes between the old and the new size change. Shrinking from 10000 to 5000 covers
    // bytes 5000 to 9999 and so saves blocks 1 and 2. With equal sizes the range is empty and
    // nothing is saved.
    uint64_t lo = std::min(cur, size), hi = std::max(cur, size);
    crash_before_change(f, lo, hi - lo);
}

void test_backend::crash_synced(file_priv *f, uint32_t flags) {
    if (!f->node || !crash_on())
        return;
    uint64_t size = inner_size(f->inner);
    std::lock_guard<std::mutex> g(crash_lock_);
    crash_state &c = *crash_;
    crash_state::node &n = c.nodes[f->node];
    // After a successful sync the current contents are the durable ones, so the saved blocks are
    // dropped and the next change to each block saves it anew.
    n.blocks.clear();
    n.sized = true;
    n.durable_size = size;
    // With this flag the sync also makes the name changes in the file's directory durable. They
    // leave the undo list, for every file of that directory and not just this one.
    if (flags & AR_IO_SYNC_DIR)
        c.ops.erase(std::remove_if(c.ops.begin(), c.ops.end(),
                                   [&](const crash_state::name_op &o) { return o.dir == n.dir; }),
                    c.ops.end());
}

bool test_backend::crash_sync_fails(file_priv *f) {
    std::map<uint64_t, std::vector<uint8_t>> blocks;
    uint64_t size = 0;
    bool sized = false;
    {
        std::lock_guard<std::mutex> g(crash_lock_);
        if (!crash_)
            return false;
        crash_state &c = *crash_;
        // The order of the tests matters: syncs are counted only while a failure is armed.
        // fail_sync_dropping sets its target relative to that count, so with a count of 0 and nth
        // 2, the first sync passes and the second fails.
        if (!c.on || !c.fail_sync_at || ++c.syncs != c.fail_sync_at)
            return false;
        // The failure happens once; later syncs go through until another one is armed.
        c.fail_sync_at = 0;
        if (f->node) {
            crash_state::node &n = c.nodes[f->node];
            // Swapping the blocks out also empties the record, which is right because the file is
            // about to be put back to its durable contents.
            blocks.swap(n.blocks);
            size = n.durable_size;
            sized = n.sized;
        }
    }
    // The pages of the failed writeback are gone: the file reads as it
    // was at its last sync.
    for (auto &[b, bytes] : blocks)
        f->inner->ops.pwrite(f->inner, 0, bytes.data(), uint32_t(k_block), b * k_block, nullptr);
    // The blocks were written back whole, which can push the end of the file out: a durable size
    // of 5000 would read as 8192. Cutting back to the durable size also undoes growth that touched
    // no saved block.
    if (sized && f->inner->ops.truncate && (!blocks.empty() || inner_size(f->inner) != size))
        f->inner->ops.truncate(f->inner, size, nullptr);
    return true;
}

void test_backend::crash_before_unlink(dir_priv *d, const char *dir_path, const char *name) {
    if (!crash_on())
        return;
    // Once the name is gone the inner storage can no longer be asked for these bytes, so they are
    // copied beforehand. If the unlink then fails the copy does no harm: the record is still
    // linked, and restore reads linked files from storage.
    std::vector<uint8_t> bytes = read_all(d->inner, name);
    std::lock_guard<std::mutex> g(crash_lock_);
    crash_state &c = *crash_;
    c.keep_dir(dir_path, d->inner);
    crash_state::node &n = c.nodes[c.node_for({dir_path, name})];
    // A record without a known size has seen no change, so the size read now is the durable one.
    if (!n.sized) {
        n.sized = true;
        n.durable_size = bytes.size();
    }
    n.unlinked_bytes = std::move(bytes);
}

void test_backend::crash_unlinked(const char *dir_path, const char *name) {
    if (!crash_on())
        return;
    std::lock_guard<std::mutex> g(crash_lock_);
    crash_state &c = *crash_;
    auto it = c.names.find({dir_path, name});
    if (it == c.names.end())
        return;
    uint64_t id = it->second;
    c.names.erase(it);
    // The record stays in `nodes` with its saved bytes, so that undoing the unlink can bring the
    // file back.
    c.nodes[id].linked = false;
    c.ops.push_back({crash_state::unlink, dir_path, name, {}, id, 0});
}

void test_backend::crash_before_rename(dir_priv *d, const char *dir_path, const char *from, const char *to) {
    if (!crash_on())
        return;
    bool replaces = crash_exists(d, to);
    std::vector<uint8_t> bytes;
    if (replaces)
        bytes = read_all(d->inner, to);
    std::lock_guard<std::mutex> g(crash_lock_);
    crash_state &c = *crash_;
    c.keep_dir(dir_path, d->inner);
    // Called for its side effect: it makes sure the source has a record, without which
    // crash_renamed would find nothing to move.
    c.node_for({dir_path, from});
    if (replaces) {
        crash_state::node &n = c.nodes[c.node_for({dir_path, to})];
        if (!n.sized) {
            n.sized = true;
            n.durable_size = bytes.size();
        }
        // A file that loses its name to a rename is in the same position as an unlinked one, so
        // its contents are saved the same way.
        n.unlinked_bytes = std::move(bytes);
    }
}

void test_backend::crash_renamed(const char *dir_path, const char *from, const char *to) {
    if (!crash_on())
        return;
    std::lock_guard<std::mutex> g(crash_lock_);
    crash_state &c = *crash_;
    auto it = c.names.find({dir_path, from});
    if (it == c.names.end())
        return;
    uint64_t id = it->second;
    c.names.erase(it);
    uint64_t replaced = 0;
    auto old = c.names.find({dir_path, to});
    // A record found under the new name belongs to the file just replaced. Its id goes into the
    // undo entry, so that taking the rename back can return the name to it.
    if (old != c.names.end()) {
        replaced = old->second;
        c.nodes[replaced].linked = false;
    }
    c.names[{dir_path, to}] = id;
    c.nodes[id].name = to;
    c.ops.push_back({crash_state::rename, dir_path, from, to, id, replaced});
}

void test_backend::crash_track() {
    // Starts tracking, and must come before cut_power_at or fail_sync_dropping, which assert it.
    // File handles opened earlier have no record and stay untracked; files are picked up as they
    // are opened, unlinked or renamed from here on.
    std::lock_guard<std::mutex> g(crash_lock_);
    if (!crash_)
        crash_ = std::make_unique<crash_state>();
    crash_->on = true;
}

uint64_t test_backend::storage_calls_seen() {
    std::lock_guard<std::mutex> g(lock_);
    return storage_seen_;
}

void test_backend::exit_at(uint64_t nth, test_exit how) {
    evl_assert(nth >= 1);
    std::lock_guard<std::mutex> g(lock_);
    // Counted from now: with 3 storage calls seen, nth = 2 ends the process at the fifth. This
    // counter runs whether or not power-cut tracking is on, unlike the one behind storage_calls().
    exit_at_ = storage_seen_ + nth;
    exit_how_ = how;
}

uint64_t test_backend::storage_calls() {
    std::lock_guard<std::mutex> g(crash_lock_);
    return crash_ ? crash_->calls : 0;
}

void test_backend::cut_power_at(uint64_t nth) {
    evl_assert(nth >= 1);
    std::lock_guard<std::mutex> g(crash_lock_);
    evl_assert(crash_ && crash_->on);
    // Relative to the tracked calls so far. enter() fails the call that reaches this number as
    // well, so it does not get to the storage.
    crash_->cut_at = crash_->calls + nth;
}

bool test_backend::power_is_cut() {
    std::lock_guard<std::mutex> g(crash_lock_);
    return crash_ && crash_->cut;
}

void test_backend::fail_sync_dropping(uint64_t nth) {
    evl_assert(nth >= 1);
    std::lock_guard<std::mutex> g(crash_lock_);
    evl_assert(crash_ && crash_->on);
    crash_->fail_sync_at = crash_->syncs + nth;
}

void test_backend::restore_after_cut(const test_cut &how) {
    std::unique_ptr<crash_state> taken;
    {
        std::lock_guard<std::mutex> g(crash_lock_);
        // Takes the records away from the back end, which ends tracking. They are freed on return,
        // and with them the references to the inner directories.
        taken = std::move(crash_);
    }
    if (!taken)
        return;
    crash_state &c = *taken;
    // The names that survive.
    std::map<crash_key, uint64_t> names = c.names;
    // Name changes are taken back newest first, since each entry describes the step from the state
    // just before it. Creating "t" and renaming it over "a" is undone by giving "a" back to the
    // replaced file and "t" to the new one, then erasing "t".
    if (how.drop_names) {
        for (auto it = c.ops.rbegin(); it != c.ops.rend(); ++it) {
            switch (it->kind) {
            case crash_state::create:
                names.erase({it->dir, it->from});
                break;
            case crash_state::unlink:
                names[{it->dir, it->from}] = it->node;
                break;
            case crash_state::rename:
                names.erase({it->dir, it->to});
                if (it->replaced)
                    names[{it->dir, it->to}] = it->replaced;
                names[{it->dir, it->from}] = it->node;
                break;
            }
        }
    }
    // Their bytes: what the inner storage holds now (or held when the name
    // went), with the blocks and sizes that were not durable decided by `how`.
    std::map<uint64_t, crash_key> linked;
    // Where each record can be read now. This uses the present names, not the surviving ones,
    // because the inner storage still has the state at the cut.
    for (auto &[k, id] : c.names)
        linked[id] = k;
    // Seeded by the caller, and the maps are walked in key order, so the same seed and records
    // give the same choice of surviving pieces.
    std::mt19937_64 rng(how.seed);
    std::map<uint64_t, std::vector<uint8_t>> bytes;
    for (auto &[k, id] : names) {
        if (bytes.count(id))
            continue;
        crash_state::node &n = c.nodes[id];
        auto at = linked.find(id);
        // A file that still has a name is read from storage; one that was unlinked or replaced
        // exists only as the copy made before its name went.
        std::vector<uint8_t> cur =
            at != linked.end() ? read_all(c.dirs[at->second.first], at->second.second) : n.unlinked_bytes;
        if (n.sized) {
            uint64_t size = cur.size();
            // With `drop` the size returns to the durable one; with `pieces` a coin decides that,
            // separately from the coins for the blocks. Otherwise the current size stands.
            if (how.data == test_cut_data::drop || (how.data == test_cut_data::pieces && (rng() & 1)))
                size = n.durable_size;
            for (auto &[b, durable] : n.blocks) {
                bool back = how.data == test_cut_data::drop || (how.data == test_cut_data::pieces && (rng() & 1));
                if (!back)
                    continue;
                // A saved block may lie past the current end, so the buffer grows to take it. For
                // a file of 5000 durable bytes cut to 100, putting back blocks 0 and 1 makes 8192
                // bytes, and the resize after the loop trims them to the chosen size.
                if (cur.size() < (b + 1) * k_block)
                    cur.resize((b + 1) * k_block, 0);
                std::memcpy(cur.data() + b * k_block, durable.data(), k_block);
            }
            cur.resize(size, 0);
        }
        bytes[id] = std::move(cur);
    }
    // Starts only after the contents have all been collected, because it removes the files they
    // were read from. Every tracked name goes first, then the surviving ones are written anew;
    // names without a record are not touched.
    for (auto &[k, id] : c.names)
        c.dirs[k.first]->ops.unlink(c.dirs[k.first], k.second.c_str(), nullptr);
    for (auto &[k, id] : names) {
        ar_io_dir *dir = c.dirs[k.first];
        ar_io_file *f = nullptr;
        if (dir->ops.open_file(dir, k.second.c_str(), AR_O_RDWR | AR_O_CREAT | AR_O_TRUNC, &f, nullptr) < 0)
            continue;
        const std::vector<uint8_t> &b = bytes[id];
        if (!b.empty())
            f->ops.pwrite(f, 0, b.data(), uint32_t(b.size()), 0, nullptr);
        f->ops.close(f, nullptr);
    }
}

// The wrapper's slots: record, inject, forward.
struct test_backend_slots {
    using dir_priv = test_backend::dir_priv;
    using file_priv = test_backend::file_priv;

    static dir_priv *dp(ar_io_dir *dir) { return static_cast<dir_priv *>(dir->priv); }
    static file_priv *fp(ar_io_file *file) { return static_cast<file_priv *>(file->priv); }

    // Runs `forward(max_bytes)` unless a failure is injected.
    template <typename F>
    static int64_t call(test_backend *tb, test_op op, const std::string &path, uint64_t off, uint64_t len,
                        ar_error *err, F &&forward, std::string detail = {}) {
        // enter() logs the call, applies delays and gates and decides its fate before anything is
        // forwarded. _exit ends the process at once, without destructors or exit handlers, so
        // buffered state is not flushed.
        auto d = tb->enter(op, path, off, len, std::move(detail));
        if (d.exit == int(test_exit::before))
            _exit(TEST_EXIT_CODE);
        bool write = op == test_op::pwrite || op == test_op::pwritev;
        // A torn write forwards only its first half, so 8192 bytes become 4096, and the process
        // ends after it. Other operations, and writes of one byte, are forwarded whole before the
        // exit.
        if (d.exit == int(test_exit::torn) && write && len > 1)
            d.max_bytes = uint32_t(len / 2);
        int64_t r;
        if (d.fail) {
            set_err(err, d.fail, "injected fault", path, test_op_name(op));
            r = -d.fail;
        } else {
            r = forward(d.max_bytes);
        }
        // Reached for the exits that come after the storage call. The caller gets no result and
        // the log entry is not completed.
        if (d.exit >= 0)
            _exit(TEST_EXIT_CODE);
        tb->leave(d, r);
        return r;
    }

    static uint32_t clip(uint32_t len, uint32_t max_bytes) { return max_bytes ? std::min(len, max_bytes) : len; }

    // The vector cut to at most `max_bytes` (all of it for 0).
    static std::vector<ar_io_vec> clip(uint32_t count, const ar_io_vec *vec, uint32_t max_bytes) {
        std::vector<ar_io_vec> out(vec, vec + count);
        if (!max_bytes)
            return out;
        size_t left = max_bytes;
        // Spends the limit from front to back: three buffers of 100 with a limit of 150 become
        // 100, 50 and 0. The emptied tail is then removed, but one buffer is kept even when its
        // length is 0.
        for (auto &v : out) {
            v.len = std::min(v.len, left);
            left -= v.len;
        }
        while (out.size() > 1 && out.back().len == 0)
            out.pop_back();
        return out;
    }

    static uint64_t vec_len(uint32_t count, const ar_io_vec *vec) {
        uint64_t n = 0;
        for (uint32_t i = 0; i < count; i++)
            n += vec[i].len;
        return n;
    }

    // Directory slots.

    static int opendir(ar_io_dir *dir, uint32_t flags, ar_io_listing **out, ar_error *err) {
        auto *p = dp(dir);
        *out = nullptr;
        // The flags are logged in the offset field. The listing is the inner one, not a wrapper,
        // so readdir and closedir pass it straight on.
        return int(call(p->tb, test_op::opendir, dir->path, flags, 0, err,
                        [&](uint32_t) { return p->inner->ops.opendir(p->inner, flags, out, err); }));
    }
    static int readdir(ar_io_dir *dir, ar_io_listing *listing, ar_error *err) {
        auto *p = dp(dir);
        return int(call(p->tb, test_op::readdir, dir->path, 0, 0, err,
                        [&](uint32_t) { return p->inner->ops.readdir(p->inner, listing, err); }));
    }
    static void closedir(ar_io_dir *dir, ar_io_listing *listing) {
        auto *p = dp(dir);
        // There is no result through which a failure could be reported, so a closedir is logged,
        // delayed and gated but goes through in any case.
        auto d = p->tb->enter(test_op::closedir, dir->path, 0, 0);
        p->inner->ops.closedir(p->inner, listing);
        p->tb->leave(d, 0);
    }
    static int open_dir(ar_io_dir *dir, const char *name, ar_io_dir **out, ar_error *err) {
        auto *p = dp(dir);
        *out = nullptr;
        return int(call(p->tb, test_op::open_dir, join(dir->path, name), 0, 0, err, [&](uint32_t) {
            ar_io_dir *inner = nullptr;
            int r = p->inner->ops.open_dir(p->inner, name, &inner, err);
            // The wrapper takes over the reference in `inner` and gives it back when it is
            // destroyed.
            if (r >= 0)
                *out = p->tb->wrap_dir(inner);
            return r;
        }));
    }
    static int open_file(ar_io_dir *dir, const char *name, uint32_t flags, ar_io_file **out, ar_error *err) {
        auto *p = dp(dir);
        *out = nullptr;
        return int(call(p->tb, test_op::open_file, join(dir->path, name), flags, 0, err, [&](uint32_t) {
            bool tracked = p->tb->crash_on();
            // Asked before the open, because afterwards a file that was just created looks the
            // same as one that existed.
            bool created = tracked && (flags & AR_O_CREAT) && !p->tb->crash_exists(p, name);
            ar_io_file *inner = nullptr;
            int r = p->inner->ops.open_file(p->inner, name, flags, &inner, err);
            if (r >= 0) {
                *out = p->tb->wrap_file(inner);
                if (tracked)
                    p->tb->crash_opened(p, dir->path, name, flags, created, fp(*out));
            }
            return r;
        }));
    }
    static int rename(ar_io_dir *dir, const char *old_name, const char *new_name, ar_error *err) {
        auto *p = dp(dir);
        return int(call(
            p->tb, test_op::rename, join(dir->path, old_name), 0, 0, err,
            [&](uint32_t) {
                // The order around the inner call matters: the replaced file's bytes must be saved
                // while it still has its name, and the change is recorded only when the rename
                // succeeded.
                p->tb->crash_before_rename(p, dir->path, old_name, new_name);
                int r = p->inner->ops.rename(p->inner, old_name, new_name, err);
                if (r == 0)
                    p->tb->crash_renamed(dir->path, old_name, new_name);
                return r;
            },
            new_name));
    }
    static int unlink(ar_io_dir *dir, const char *name, ar_error *err) {
        auto *p = dp(dir);
        return int(call(p->tb, test_op::unlink, join(dir->path, name), 0, 0, err, [&](uint32_t) {
            p->tb->crash_before_unlink(p, dir->path, name);
            int r = p->inner->ops.unlink(p->inner, name, err);
            if (r == 0)
                p->tb->crash_unlinked(dir->path, name);
            return r;
        }));
    }
    static int commit_unlinks(ar_io_dir *dir, ar_error *err) {
        auto *p = dp(dir);
        return int(call(p->tb, test_op::commit_unlinks, dir->path, 0, 0, err,
                        [&](uint32_t) { return p->inner->ops.commit_unlinks(p->inner, err); }));
    }
    static int dir_stat(ar_io_dir *dir, const char *name, uint32_t flags, ar_io_stat *st, ar_error *err) {
        auto *p = dp(dir);
        return int(call(p->tb, test_op::dir_stat, join(dir->path, name), flags, 0, err,
                        [&](uint32_t) { return p->inner->ops.stat(p->inner, name, flags, st, err); }));
    }
    static int mkdir(ar_io_dir *dir, const char *name, ar_error *err) {
        auto *p = dp(dir);
        return int(call(p->tb, test_op::mkdir, join(dir->path, name), 0, 0, err,
                        [&](uint32_t) { return p->inner->ops.mkdir(p->inner, name, err); }));
    }
    static int rmdir(ar_io_dir *dir, const char *name, uint32_t recursive, ar_error *err) {
        auto *p = dp(dir);
        return int(call(p->tb, test_op::rmdir, join(dir->path, name), recursive, 0, err,
                        [&](uint32_t) { return p->inner->ops.rmdir(p->inner, name, recursive, err); }));
    }
    static void destroy(ar_io_dir *dir) {
        auto *p = dp(dir);
        // Copied out because `p` is freed before the last use. The handle is forgotten before it
        // is freed, so that set_dir_flags and drop_slot cannot reach it through dirs_ afterwards.
        test_backend *tb = p->tb;
        auto d = tb->enter(test_op::destroy, dir->path, 0, 0);
        ar_io_dir_put(p->inner);
        tb->forget(dir);
        delete p;
        ar_io_dir_destroy(dir);
        tb->leave(d, 0);
    }

    // File slots.

    static int get_size(ar_io_file *file, uint64_t *size, ar_error *err) {
        auto *p = fp(file);
        return int(call(p->tb, test_op::get_size, file->path, 0, 0, err,
                        [&](uint32_t) { return p->inner->ops.get_size(p->inner, size, err); }));
    }
    static int64_t pread(ar_io_file *file, void *buf, uint32_t len, uint64_t off, ar_error *err) {
        auto *p = fp(file);
        return call(p->tb, test_op::pread, file->path, off, len, err,
                    [&](uint32_t max) { return p->inner->ops.pread(p->inner, buf, clip(len, max), off, err); });
    }
    static int64_t pwrite(ar_io_file *file, uint8_t tag, const void *buf, uint32_t len, uint64_t off,
                          ar_error *err) {
        auto *p = fp(file);
        return call(p->tb, test_op::pwrite, file->path, off, len, err, [&](uint32_t max) {
            // Runs before the inner write and with the clipped length, so only the blocks the
            // shortened write can touch are saved.
            p->tb->crash_before_change(p, off, clip(len, max));
            return p->inner->ops.pwrite(p->inner, tag, buf, clip(len, max), off, err);
        });
    }
    static int64_t preadv(ar_io_file *file, uint32_t count, const ar_io_vec *vec, uint64_t off, ar_error *err) {
        auto *p = fp(file);
        return call(p->tb, test_op::preadv, file->path, off, vec_len(count, vec), err, [&](uint32_t max) {
            auto v = clip(count, vec, max);
            return p->inner->ops.preadv(p->inner, uint32_t(v.size()), v.data(), off, err);
        });
    }
    static int64_t pwritev(ar_io_file *file, uint8_t tag, uint32_t count, const ar_io_vec *vec, uint64_t off,
                           ar_error *err) {
        auto *p = fp(file);
        return call(p->tb, test_op::pwritev, file->path, off, vec_len(count, vec), err, [&](uint32_t max) {
            auto v = clip(count, vec, max);
            p->tb->crash_before_change(p, off, vec_len(uint32_t(v.size()), v.data()));
            return p->inner->ops.pwritev(p->inner, tag, uint32_t(v.size()), v.data(), off, err);
        });
    }
    static int sync(ar_io_file *file, uint32_t flags, ar_error *err) {
        auto *p = fp(file);
        return int(call(p->tb, test_op::sync, file->path, flags, 0, err, [&](uint32_t) {
            // An armed failure has already put the file back to its durable contents when it
            // returns true, so the inner sync must not run and the caller sees EVL_EIO.
            if (p->tb->crash_sync_fails(p)) {
                set_err(err, EVL_EIO, "injected fault", file->path, "sync");
                return -EVL_EIO;
            }
            int r = p->inner->ops.sync(p->inner, flags, err);
            if (r == 0)
                p->tb->crash_synced(p, flags);
            return r;
        }));
    }
    static int truncate(ar_io_file *file, uint64_t size, ar_error *err) {
        auto *p = fp(file);
        return int(call(p->tb, test_op::truncate, file->path, size, 0, err, [&](uint32_t) {
            p->tb->crash_before_truncate(p, size);
            return p->inner->ops.truncate(p->inner, size, err);
        }));
    }
    static int punch_hole(ar_io_file *file, uint32_t count, const ar_io_range *ranges, ar_error *err) {
        auto *p = fp(file);
        uint64_t len = 0;
        for (uint32_t i = 0; i < count; i++)
            len += ranges[i].length;
        // The log has room for one offset and one length, so it gets the start of the first range
        // and the sum of all lengths.
        return int(call(p->tb, test_op::punch_hole, file->path, count ? ranges[0].offset : 0, len, err, [&](uint32_t) {
            for (uint32_t i = 0; i < count; i++)
                p->tb->crash_before_change(p, ranges[i].offset, ranges[i].length);
            return p->inner->ops.punch_hole(p->inner, count, ranges, err);
        }));
    }
    static int file_stat(ar_io_file *file, ar_io_stat *st, ar_error *err) {
        auto *p = fp(file);
        return int(call(p->tb, test_op::file_stat, file->path, 0, 0, err,
                        [&](uint32_t) { return p->inner->ops.stat(p->inner, st, err); }));
    }
    // Closes the inner file and frees the wrapper also when a failure is
    // injected, as every close must.
    static int close(ar_io_file *file, ar_error *err) {
        auto *p = fp(file);
        test_backend *tb = p->tb;
        auto d = tb->enter(test_op::close, file->path, 0, 0);
        // When a failure is injected the inner close gets no error object. set_err keeps the first
        // error it finds, so an inner error would otherwise hide the injected one.
        int r = p->inner->ops.close(p->inner, d.fail ? nullptr : err);
        if (d.fail) {
            set_err(err, d.fail, "injected fault", file->path, "close");
            r = -d.fail;
        }
        tb->forget(file);
        delete p;
        ar_io_file_free(file);
        tb->leave(d, r);
        return r;
    }
    static int lock(ar_io_file *file, int32_t level, ar_error *err) {
        auto *p = fp(file);
        // Widened through int64_t so that a negative level keeps its value in the log: cast back
        // to int64_t, -1 reads as -1.
        return int(call(p->tb, test_op::lock, file->path, uint64_t(int64_t(level)), 0, err,
                        [&](uint32_t) { return p->inner->ops.lock(p->inner, level, err); }));
    }
    __attribute__((format(printf, 2, 3))) static void set_log_tag(ar_io_file *file, const char *fmt, ...) {
        auto *p = fp(file);
        char tag[256];
        va_list ap;
        va_start(ap, fmt);
        // Formatted once here, cut to 255 characters if longer, and passed on as an argument of
        // "%s", so that a percent sign in the finished tag is not taken for a format again. The
        // same text goes into the log as the detail.
        vsnprintf(tag, sizeof(tag), fmt, ap);
        va_end(ap);
        auto d = p->tb->enter(test_op::set_log_tag, file->path, 0, 0, tag);
        p->inner->ops.set_log_tag(p->inner, "%s", tag);
        p->tb->leave(d, 0);
    }
};

test_backend::test_backend(uint32_t flags) : mem_(std::make_shared<test_mem_fs>()) {
    mem_->flags = flags;
    auto root = std::make_shared<mem_node>();
    root->is_dir = true;
    mem_->nodes[k_mem_root] = root;
    // A gate is open while its event is signaled, so each one starts signaled and calls pass until
    // block() resets it.
    for (auto &g : gates_) {
        evl_co_event_init(&g.open, false);
        evl_co_event_signal(&g.open);
    }
}

test_backend::test_backend(ar_io_dir *inner) : inner_root_(ar_io_dir_get(inner)) {
    for (auto &g : gates_) {
        evl_co_event_init(&g.open, false);
        evl_co_event_signal(&g.open);
    }
}

test_backend::~test_backend() {
    // Wrappers hold a bare pointer to this object, so they should be gone by now. Those that
    // remain are reported, not freed.
    if (!dirs_.empty() || !files_.empty())
        evl_log(EVL_LOG_ERR, "test_backend: %zu directory and %zu file handles still open", dirs_.size(),
                files_.size());
    ar_io_dir_put(inner_root_);
}

ar_io_dir *test_backend::open_root() {
    // Each call returns a handle of its own. For the in-memory tree that is a new directory object
    // on the same shared tree, so all roots see the same files.
    ar_io_dir *inner = inner_root_ ? ar_io_dir_get(inner_root_) : mem_new_dir(mem_, k_mem_root);
    return wrap_dir(inner);
}

ar_io_dir *test_backend::wrap_dir(ar_io_dir *inner) {
    ar_io_dir *dir = ar_io_dir_create(inner->path);
    dir->priv = new dir_priv{this, inner};
    // Registering the handle and filling its table happen in one hold of the lock. A drop_slot or
    // set_dir_flags from another thread is then either seen here or reaches the handle through
    // dirs_.
    std::lock_guard<std::mutex> g(lock_);
    dirs_.insert(dir);
    apply_table(dir);
    return dir;
}

ar_io_file *test_backend::wrap_file(ar_io_file *inner) {
    ar_io_file *file = ar_io_file_create(inner->path);
    file->priv = new file_priv{this, inner};
    std::lock_guard<std::mutex> g(lock_);
    files_.insert(file);
    apply_table(file);
    return file;
}

// REQUIRES: lock_ held.
void test_backend::apply_table(ar_io_dir *dir) {
    using s = test_backend_slots;
    const ar_io_dir_ops &in = static_cast<dir_priv *>(dir->priv)->inner->ops;
    // A slot is offered only when the inner handle has it and it was not dropped, so code that
    // tests for a null slot sees the same abilities as without the wrapper, minus the dropped
    // ones.
    auto pick = [&](test_op op, auto inner_slot, auto slot) -> decltype(slot) {
        return inner_slot && !dropped_.count(op) ? slot : nullptr;
    };
    ar_io_dir_ops &o = dir->ops;
    o.opendir = pick(test_op::opendir, in.opendir, &s::opendir);
    o.readdir = pick(test_op::readdir, in.readdir, &s::readdir);
    o.closedir = pick(test_op::closedir, in.closedir, &s::closedir);
    o.open_dir = pick(test_op::open_dir, in.open_dir, &s::open_dir);
    o.open_file = pick(test_op::open_file, in.open_file, &s::open_file);
    o.rename = pick(test_op::rename, in.rename, &s::rename);
    o.unlink = pick(test_op::unlink, in.unlink, &s::unlink);
    o.commit_unlinks = pick(test_op::commit_unlinks, in.commit_unlinks, &s::commit_unlinks);
    o.stat = pick(test_op::dir_stat, in.stat, &s::dir_stat);
    o.mkdir = pick(test_op::mkdir, in.mkdir, &s::mkdir);
    o.rmdir = pick(test_op::rmdir, in.rmdir, &s::rmdir);
    o.destroy = &s::destroy;  // always: frees the wrapper
    dir->flags = flags_set_ ? flags_ : static_cast<dir_priv *>(dir->priv)->inner->flags;
}

// REQUIRES: lock_ held.
void test_backend::apply_table(ar_io_file *file) {
    using s = test_backend_slots;
    const ar_io_file_ops &in = static_cast<file_priv *>(file->priv)->inner->ops;
    auto pick = [&](test_op op, auto inner_slot, auto slot) -> decltype(slot) {
        return inner_slot && !dropped_.count(op) ? slot : nullptr;
    };
    ar_io_file_ops &o = file->ops;
    o.get_size = pick(test_op::get_size, in.get_size, &s::get_size);
    o.pread = pick(test_op::pread, in.pread, &s::pread);
    o.pwrite = pick(test_op::pwrite, in.pwrite, &s::pwrite);
    o.preadv = pick(test_op::preadv, in.preadv, &s::preadv);
    o.pwritev = pick(test_op::pwritev, in.pwritev, &s::pwritev);
    o.sync = pick(test_op::sync, in.sync, &s::sync);
    o.truncate = pick(test_op::truncate, in.truncate, &s::truncate);
    o.punch_hole = pick(test_op::punch_hole, in.punch_hole, &s::punch_hole);
    // dir_stat and file_stat are separate operations, so dropping one leaves the other in place.
    o.stat = pick(test_op::file_stat, in.stat, &s::file_stat);
    o.close = &s::close;  // always: frees the wrapper
    o.lock = pick(test_op::lock, in.lock, &s::lock);
    o.set_log_tag = pick(test_op::set_log_tag, in.set_log_tag, &s::set_log_tag);
}

void test_backend::forget(ar_io_dir *dir) {
    std::lock_guard<std::mutex> g(lock_);
    dirs_.erase(dir);
}

void test_backend::forget(ar_io_file *file) {
    std::lock_guard<std::mutex> g(lock_);
    files_.erase(file);
}

test_backend::decision test_backend::enter(test_op op, const std::string &path, uint64_t offset, uint64_t length,
                                           std::string detail) {
    decision d;
    gate &gt = gates_[size_t(op)];
    uint32_t delay_ms;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Counts every call of this operation since the back end was made; neither clear_log() nor
        // clear_faults() resets it, which the bases stored in the rules rely on.
        uint64_t n = ++counts_[size_t(op)];
        for (const rule &r : rules_) {
            // n - base is the number of the call since the rule was added: with base 5 and nth 2
            // the rule hits call 7, and with from_then_on also 8 and later. When several rules
            // match, the last one sets each value.
            if (r.op != op || !(n - r.base == r.nth || (r.from_then_on && n - r.base > r.nth)))
                continue;
            if (r.fail)
                d.fail = r.fail;
            if (r.max_bytes)
                d.max_bytes = r.max_bytes;
        }
        if (is_storage_call(op, offset) && ++storage_seen_ == exit_at_)
            d.exit = int(exit_how_);
        // Taken inside lock_. Code that needs both locks must keep this order, or two threads
        // could wait for each other.
        std::lock_guard<std::mutex> cg(crash_lock_);
        if (crash_) {
            // The call that reaches cut_at sets `cut` and is failed by the test that follows, so
            // it does not reach the storage. Counting stops there, and from then on only the calls
            // that release handles or set a log tag run.
            if (crash_->on && is_storage_call(op, offset) && !crash_->cut && ++crash_->calls == crash_->cut_at)
                crash_->cut = true;
            if (crash_->cut && !runs_after_cut(op))
                d.fail = EVL_EIO;
        }
        // The entry is added on the way in, so the log has the order in which calls began, and a
        // blocked call is already visible in it. Its result reads 0 until leave() fills it in.
        d.index = log_.size();
        log_.push_back({op, path, offset, length, 0, std::move(detail)});
        delay_ms = gt.delay_ms;
    }
    // Waits for an event that nobody signals, so the timeout is the delay. No lock is held here,
    // and other calls can go on meanwhile.
    if (delay_ms) {
        evl_co_event never;
        evl_co_event_init(&never, false);
        (void)evl_co_event_wait_timeout(&never, delay_ms);
    }
    // Checked again after each wake-up, because block() may have closed the gate once more. The
    // call's fate was decided above, so rules added while it waits do not change it.
    while (!evl_co_event_is_signaled(&gt.open)) {
        {
            std::lock_guard<std::mutex> g(lock_);
            gt.waiting++;
        }
        (void)evl_co_event_wait_timeout(&gt.open, EVL_NO_TIMEOUT);
        std::lock_guard<std::mutex> g(lock_);
        gt.waiting--;
    }
    return d;
}

void test_backend::leave(const decision &d, int64_t result) {
    std::lock_guard<std::mutex> g(lock_);
    // clear_log() may have emptied the log since the call entered, and then there is no entry left
    // to complete.
    if (d.index < log_.size())
        log_[d.index].result = result;
}

void test_backend::set_dir_flags(uint32_t flags) {
    std::lock_guard<std::mutex> g(lock_);
    // The override is remembered for directories wrapped later, and the loop brings the open ones
    // in line.
    flags_set_ = true;
    flags_ = flags;
    for (ar_io_dir *dir : dirs_)
        dir->flags = flags;
}

void test_backend::drop_slot(test_op op) {
    std::lock_guard<std::mutex> g(lock_);
    // close and destroy free the wrapper objects, so a handle without them could not be released.
    evl_assert(op != test_op::destroy && op != test_op::close && op != test_op::count);
    dropped_.insert(op);
    for (ar_io_dir *dir : dirs_)
        apply_table(dir);
    for (ar_io_file *file : files_)
        apply_table(file);
}

void test_backend::fail(test_op op, uint64_t nth, int evl_err, bool from_then_on) {
    evl_assert(nth >= 1 && evl_err > 0);
    std::lock_guard<std::mutex> g(lock_);
    // Stores the current count as the base, so nth counts from this call on and not from the
    // start.
    rules_.push_back({op, counts_[size_t(op)], nth, from_then_on, evl_err, 0});
}

void test_backend::short_io(test_op op, uint64_t nth, uint32_t max_bytes, bool from_then_on) {
    evl_assert(nth >= 1 && max_bytes > 0);
    // Only these four operations pass the byte limit on to the inner call; for the others a limit
    // would have no effect.
    evl_assert(op == test_op::pread || op == test_op::pwrite || op == test_op::preadv || op == test_op::pwritev);
    std::lock_guard<std::mutex> g(lock_);
    rules_.push_back({op, counts_[size_t(op)], nth, from_then_on, 0, max_bytes});
}

void test_backend::delay(test_op op, uint32_t ms) {
    std::lock_guard<std::mutex> g(lock_);
    gates_[size_t(op)].delay_ms = ms;
}

// Holds back calls that reach the gate from now on; those already past it carry on. blocked()
// tells how many are waiting.
void test_backend::block(test_op op) { evl_co_event_reset(&gates_[size_t(op)].open); }

void test_backend::release(test_op op) { evl_co_event_signal(&gates_[size_t(op)].open); }

uint32_t test_backend::blocked(test_op op) {
    std::lock_guard<std::mutex> g(lock_);
    return gates_[size_t(op)].waiting;
}

void test_backend::clear_faults() {
    std::lock_guard<std::mutex> g(lock_);
    // Removes the rules and delays and lets waiting calls go. Dropped slots, overridden flags, an
    // armed exit and the power-cut state are left as they are.
    rules_.clear();
    for (auto &gt : gates_) {
        gt.delay_ms = 0;
        evl_co_event_signal(&gt.open);
    }
}

uint64_t test_backend::calls(test_op op) {
    std::lock_guard<std::mutex> g(lock_);
    // Counted from the log, so clear_log() sets it back to 0, while the counters that fail() and
    // short_io() build on keep running.
    return uint64_t(std::count_if(log_.begin(), log_.end(), [&](const test_call &c) { return c.op == op; }));
}

std::vector<test_call> test_backend::log() {
    std::lock_guard<std::mutex> g(lock_);
    // Returned as a copy made under the lock, so the caller can go through it while other threads
    // still make calls.
    return log_;
}

void test_backend::clear_log() {
    std::lock_guard<std::mutex> g(lock_);
    log_.clear();
}
