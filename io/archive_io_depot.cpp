// Depot back end: directory and file slots over the depot client, the
// openers and the client set-up, per-handle time-outs, and the conversion of
// information records and client failures (error records of kind 5).
#include "io/archive_io_depot.h"

#include "io/archive_io_dir.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_co.h"
#include "runtime/evl_err.h"
#include "runtime/evl_log.h"

#include <sys/uio.h>

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// Adapts the depot client to the generic directory and file handles: the openers build handles
// whose slots point at the static functions here, which translate arguments, call the client and
// translate the results back. Each handle's private record holds a client reference and its own
// copy of the time-outs, so a later change of the process-wide defaults does not reach handles
// that already exist. Client calls with a time-out run inside a depot_call, which sets the limit
// on entry and gives the coroutine its former context back on exit. ar_depot_error fills the
// caller's error record, keeping the first failure.
static_assert(sizeof(ar_io_vec) == sizeof(struct iovec), "ar_io_vec is passed to the client as struct iovec");

namespace {

// Identity sent with every request.
constexpr const char *kIdent = "zepx depotstore client";

// Process-wide defaults. The host may set them from any thread while
// openers on any loop copy them: both sides hold g_default_lock and copy the
// whole record (default_timeouts(), set_default_timeouts()), never a field
// on its own.
std::mutex g_default_lock;
// Milliseconds, indexed by the AR_DEPOT_TIMEOUT_* constants. An entry of 0 means that no time-out
// is set for that kind of call.
ar_io_depot_timeouts g_default_timeouts = {{60000, 120000, 600000, 60000, 90000, 60000}};

ar_io_depot_timeouts default_timeouts() {
    std::lock_guard<std::mutex> g(g_default_lock);
    return g_default_timeouts;
}

// Owned by the directory handle: new_depot_dir makes it and depot_dir_destroy drops the client
// reference and frees it.
struct depot_dir_priv {
    depot_client *client;  // a reference
    ar_io_depot_timeouts timeouts;
};

// Owned by the file handle from wrap_file until depot_close. The client reference is the handle's
// own, so an opener can drop the reference it used as soon as the handle exists.
struct depot_file_priv {
    depot_client *client;  // a reference
    depot_file *file;
    ar_io_depot_timeouts timeouts;
};

// A listing: the public entry first.
struct depot_listing {
    // Has to stay the first member: callers get a pointer to this entry, and depot_readdir and
    // depot_closedir cast it back to the whole listing.
    ar_io_listing entry;
    depot_dirlist *state;
    ar_io_stat st;
};

depot_dir_priv *dir_priv(const ar_io_dir *dir) { return static_cast<depot_dir_priv *>(dir->priv); }
depot_file_priv *file_priv(const ar_io_file *file) { return static_cast<depot_file_priv *>(file->priv); }

// Kind 0 sets every entry and kind n sets entry n - 1, so kind 3 changes ms[2]. Kinds are thus one
// higher than the index depot_call takes. A kind above AR_DEPOT_TIMEOUT_COUNT changes nothing.
void set_timeouts(ar_io_depot_timeouts *to, uint32_t kind, uint32_t ms) {
    if (kind == 0) {
        for (uint32_t &t : to->ms)
            t = ms;
    } else if (kind <= AR_DEPOT_TIMEOUT_COUNT) {
        to->ms[kind - 1] = ms;
    }
}

// A null source zeroes every entry, which turns the time-outs off. It does not bring back the
// initial values of g_default_timeouts.
void replace_timeouts(ar_io_depot_timeouts *to, const ar_io_depot_timeouts *from) {
    if (from)
        *to = *from;
    else
        *to = {};
}

// Bad host input to an exported call or a slot: logged, -5099.
int bad_param(const char *what) {
    evl_log(EVL_LOG_ERR, "depot: %s", what);
    return AR_E_INVALID;
}

// ---------------------------------------------------------------------------
// The bracket of a client call

struct ar_io_depot_ctx {
    evl_context *saved = nullptr;  // a reference, or null outside coroutines
    // These two flags record what the entry really changed, so that leaving undoes exactly that.
    bool timed = false;
    bool tagged = false;
    std::string log_id;            // the coroutine's log id before the call
};

// Keeps a reference to the current context, then applies the time-out and, when a file is given,
// the file's log tag. Outside a coroutine nothing is changed and `saved` stays null, so the client
// call runs without a time-out.
void ar_io_depot_ctx_enter(ar_io_depot_ctx *c, uint32_t timeout_ms, const depot_file *file) {
    if (!evl_in_coroutine())
        return;
    c->saved = evl_context_get(evl_context_current());
    if (timeout_ms) {
        evl_co_ctx_set_timeout_(timeout_ms);
        c->timed = true;
    }
    if (file) {
        // Copied into a string of its own because the next line replaces the coroutine's log id,
        // and the old text is needed again on leaving.
        c->log_id = evl_co_log_id();
        evl_co_ctx_id("%s", depot_file_get_log_tag(file));
        c->tagged = true;
    }
}

// Undoes ar_io_depot_ctx_enter in reverse spirit: time-out and log id first, while the context of
// the call is still current, then the saved context. Clearing `saved` makes a second call do
// nothing.
void ar_io_depot_ctx_leave(ar_io_depot_ctx *c) {
    if (!c->saved)
        return;
    if (c->timed)
        evl_co_ctx_clear_timeout_();
    // The id goes through "%s" so that a percent sign in it is not read as a format.
    if (c->tagged)
        evl_co_ctx_id("%s", c->log_id.c_str());
    evl_co_set_ctx(c->saved);
    // Drops the reference taken on entry, only after the context has been installed again.
    evl_context_put(c->saved);
    c->saved = nullptr;
}

// One client call under the time-out of `index` of `to`.
class depot_call {
public:
    // The time-out value is read once here, so a change to the handle's time-outs during the call
    // takes effect with the next call. Without a file the log id is left alone, as in calls that
    // work on paths.
    depot_call(const ar_io_depot_timeouts &to, int index, const depot_file *file = nullptr) {
        ar_io_depot_ctx_enter(&c_, to.ms[index], file);
    }
    ~depot_call() { ar_io_depot_ctx_leave(&c_); }
    // A copy would leave the same context twice and drop its reference twice.
    depot_call(const depot_call &) = delete;
    depot_call &operator=(const depot_call &) = delete;

private:
    ar_io_depot_ctx c_;
};

// ---------------------------------------------------------------------------
// Files

int depot_get_size(ar_io_file *file, uint64_t *size, ar_error *) {
    // A failure is treated as a programming error, not as an I/O error, so `err` is never filled
    // and the slot has no failure result.
    int r = depot_file_get_size(file_priv(file)->file, size);
    evl_assert(r == 0);
    return 0;
}

int64_t depot_pread(ar_io_file *file, void *buf, uint32_t len, uint64_t off, ar_error *err) {
    depot_file_priv *p = file_priv(file);
    int64_t r;
    {
        // The inner block ends the bracket before the error record is built, so the work after the
        // call runs in the coroutine's own context again. The other slots use the same shape.
        depot_call call(p->timeouts, AR_DEPOT_TIMEOUT_READ, p->file);
        r = depot_file_pread(p->file, off, len, buf);
    }
    if (r < 0)
        ar_depot_error(int(r), file->path, "depot_file_pread", err);
    return r;
}

int64_t depot_pwritev(ar_io_file *file, uint8_t, uint32_t count, const ar_io_vec *vec, uint64_t off,
                      ar_error *err) {
    depot_file_priv *p = file_priv(file);
    // Depot files grow at their end only.
    if (off != depot_file_get_append_offset(p->file)) {
        // With the append offset at 8192, a write at 8192 goes through, while one at 4096 or 12288
        // stops here before reaching the client. `err` stays unfilled in that case.
        evl_log(EVL_LOG_ERR, "depot: write to \"%s\" at %llu, but it can only be appended at %llu", file->path,
                (unsigned long long)off, (unsigned long long)depot_file_get_append_offset(p->file));
        return AR_E_INVALID;
    }
    int64_t r;
    {
        depot_call call(p->timeouts, AR_DEPOT_TIMEOUT_WRITE, p->file);
        // The cast needs ar_io_vec and struct iovec to agree in field order as well as in the size
        // asserted at the top, so change ar_io_vec only with that in mind.
        r = depot_file_append(p->file, reinterpret_cast<const struct iovec *>(vec), count);
    }
    if (r < 0)
        ar_depot_error(int(r), file->path, "depot_file_append", err);
    return r;
}

int64_t depot_pwrite(ar_io_file *file, uint8_t tag, const void *buf, uint32_t len, uint64_t off, ar_error *err) {
    // Wraps the buffer as a single vector entry so that the append check and the error handling
    // stay in one place. The const is cast away only because the entry type is shared with reads.
    ar_io_vec vec{const_cast<void *>(buf), len};
    return depot_pwritev(file, tag, 1, &vec, off, err);
}

// Only bit 0 of `flags` reaches the client; other bits have no effect here. The write time-out
// applies, as for truncation and hole punching.
int depot_sync(ar_io_file *file, uint32_t flags, ar_error *err) {
    depot_file_priv *p = file_priv(file);
    int r;
    {
        depot_call call(p->timeouts, AR_DEPOT_TIMEOUT_WRITE, p->file);
        r = depot_file_sync(p->file, flags & 1);
    }
    return ar_depot_error(r, file->path, "depot_file_sync", err);
}

// Size 0 empties the file through the client's own call. Any other size is refused, even the
// current one, with a log line and no error record.
int depot_truncate(ar_io_file *file, uint64_t size, ar_error *err) {
    if (size != 0) {
        evl_log(EVL_LOG_ERR, "ar_io_file_depot is append-only, can only truncate() it to zero size");
        return -EVL_ENOTSUP;
    }
    depot_file_priv *p = file_priv(file);
    int r;
    {
        depot_call call(p->timeouts, AR_DEPOT_TIMEOUT_WRITE, p->file);
        r = depot_file_trunc(p->file);
    }
    return ar_depot_error(r, file->path, "depot_file_trunc", err);
}

int depot_punch_hole(ar_io_file *file, uint32_t count, const ar_io_range *ranges, ar_error *err) {
    depot_file_priv *p = file_priv(file);
    // The ranges are copied field by field because the client has its own range type. The vector
    // outlives the call below, which gets a pointer into it.
    std::vector<depot_range> rs(count);
    for (uint32_t i = 0; i < count; i++)
        rs[i] = {ranges[i].offset, ranges[i].length};
    int r;
    {
        depot_call call(p->timeouts, AR_DEPOT_TIMEOUT_WRITE, p->file);
        r = depot_file_punch_holes(p->file, count, rs.data());
    }
    return ar_depot_error(r, file->path, "depot_file_punch_holes", err);
}

int depot_fstat(ar_io_file *file, ar_io_stat *st, ar_error *) {
    depot_file_priv *p = file_priv(file);
    depot_info info;
    int r;
    {
        depot_call call(p->timeouts, AR_DEPOT_TIMEOUT_META, p->file);
        r = depot_file_get_info(p->file, &info);
    }
    // `st` is written on success only; after a failure the caller's record keeps its old content.
    if (r >= 0)
        ar_depot_stat_from_info(&info, st);
    return r;
}

// Consumes the handle whatever the client reports: the private record, the client reference and
// the handle are released even when the close fails. The caller gets the result but must not use
// or close the file again.
int depot_close(ar_io_file *file, ar_error *) {
    depot_file_priv *p = file_priv(file);
    int r;
    {
        depot_call call(p->timeouts, AR_DEPOT_TIMEOUT_CLOSE, p->file);
        r = depot_file_close(p->file);
    }
    // Released after the bracket has ended and the client has closed the file, since the file may
    // need its client until then.
    depot_client_put(p->client);
    delete p;
    ar_io_file_free(file);
    return r;
}

int depot_lock(ar_io_file *file, int32_t level, ar_error *) {
    // Only these three levels can be requested. AR_LOCK_NONE is refused as well, so a depot lock
    // cannot be dropped through this slot.
    if (level != AR_LOCK_READ && level != AR_LOCK_WRITE && level != AR_LOCK_EXCL)
        return -EVL_EINVAL;
    depot_file_priv *p = file_priv(file);
    depot_call call(p->timeouts, AR_DEPOT_TIMEOUT_OPEN, p->file);
    return depot_file_change_lock_level(p->file, level);
}

void depot_set_log_tag(ar_io_file *file, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The client takes the argument list itself, so the tag is formatted there. depot_ctx calls on
    // this file later read it back as the coroutine's log id.
    depot_file_set_log_tag(file_priv(file)->file, fmt, ap);
    va_end(ap);
}

const ar_io_file_ops kDepotFileOps = {
    depot_get_size,
    depot_pread,
    depot_pwrite,
    nullptr,  // preadv: reads go through pread
    depot_pwritev,
    depot_sync,
    depot_truncate,
    depot_punch_hole,
    depot_fstat,
    depot_close,
    depot_lock,
    depot_set_log_tag,
};

// Builds the generic handle around an open client file and takes the file over: closing the handle
// closes it. The time-outs are copied by value, so the caller's record may go away.
void wrap_file(depot_file *file, const ar_io_depot_timeouts &timeouts, ar_io_file **out) {
    // The client is asked from the file rather than passed in, so files opened elsewhere and
    // wrapped here also get a reference of their own.
    auto *p = new depot_file_priv{depot_client_get(depot_file_get_client(file)), file, timeouts};
    ar_io_file *f = ar_io_file_create(depot_file_get_path(file));
    f->ops = kDepotFileOps;
    f->priv = p;
    *out = f;
}

// Common end of every path that opens by name. Parameters are checked before the client is called,
// and `*out` is null after a failed open.
int open_depot_file(depot_client *client, const char *path, uint32_t flags, const ar_io_depot_timeouts &timeouts,
                    ar_io_file **out, ar_error *err) {
    if (!out || !path)
        return bad_param("no path or place for the file");
    *out = nullptr;
    // Checked here too because depot_open_file comes straight to this function, without the checks
    // of the exported openers.
    if (flags & AR_O_EXCL)
        return bad_param("depot files cannot be opened exclusively");
    // Write-only and read-write both become DEPOT_O_WRITE, so AR_O_RDWR | AR_O_CREAT gives
    // DEPOT_O_WRITE | DEPOT_O_CREATE. With none of these flags the value stays 0.
    uint32_t cflags = 0;
    if (flags & (AR_O_WRONLY | AR_O_RDWR))
        cflags |= DEPOT_O_WRITE;
    if (flags & AR_O_TRUNC)
        cflags |= DEPOT_O_TRUNC;
    if (flags & AR_O_CREAT)
        cflags |= DEPOT_O_CREATE;
    depot_file *file = nullptr;
    int r;
    {
        depot_call call(timeouts, AR_DEPOT_TIMEOUT_OPEN);
        r = depot_file_open(client, &file, path, cflags);
    }
    if (r < 0) {
        evl_log(EVL_LOG_ERR, "io: failed to open '%s' (evl_err=%d)", path, r);
        return ar_depot_error(r, path, "depot_file_open", err);
    }
    wrap_file(file, timeouts, out);
    return 0;
}

// ---------------------------------------------------------------------------
// Directories

void fill_entry(depot_listing *l, const char *name, const depot_info &info) {
    // The record is reused for each entry, so the values of the previous one are cleared first.
    l->st = {};
    ar_depot_stat_from_info(&info, &l->st);
    // The name pointer is kept as the client gave it, not copied. A caller that needs a name after
    // the next depot_readdir should copy it.
    l->entry.name = name;
    l->entry.mode = l->st.mode;
}

// Starts a listing and fetches its first entry in one step. The result is positive with `*out` set
// for an entry, 0 with `*out` null for an empty directory, and negative on failure.
int depot_opendir(ar_io_dir *dir, uint32_t flags, ar_io_listing **out, ar_error *err) {
    *out = nullptr;
    depot_dir_priv *p = dir_priv(dir);
    auto *l = new depot_listing{};
    const char *name = nullptr;
    depot_info info;
    int r;
    {
        depot_call call(p->timeouts, AR_DEPOT_TIMEOUT_META);
        r = depot_dirlist_start(p->client, dir->path, flags & 1, &l->state, &name, &info);
    }
    if (r < 0) {
        depot_dirlist_release(l->state);
        delete l;
        return ar_depot_error(r, dir->path, "depot_dirlist_start", err);
    }
    // An empty directory leaves no listing behind, so the state is released here and the caller
    // has nothing to close.
    if (r == 0) {
        depot_dirlist_release(l->state);
        delete l;
        return 0;
    }
    fill_entry(l, name, info);
    *out = &l->entry;
    return r;
}

// Refills the same record, so an entry pointer from depot_opendir stays valid but shows the new
// entry. At the end (0) or on failure the previous entry is left in place, and the listing still
// has to be closed.
int depot_readdir(ar_io_dir *dir, ar_io_listing *listing, ar_error *err) {
    auto *l = reinterpret_cast<depot_listing *>(listing);
    const char *name = nullptr;
    depot_info info;
    int r = depot_dirlist_next(l->state, &name, &info);
    if (r < 0)
        return ar_depot_error(r, dir->path, "depot_dirlist_next", err);
    if (r > 0)
        fill_entry(l, name, info);
    return r;
}

void depot_closedir(ar_io_dir *, ar_io_listing *listing) {
    // Accepts the null listing that depot_opendir gives for an empty directory.
    if (!listing)
        return;
    auto *l = reinterpret_cast<depot_listing *>(listing);
    depot_dirlist_release(l->state);
    delete l;
}

int depot_open_dir(ar_io_dir *dir, const char *name, ar_io_dir **out, ar_error *err) {
    *out = nullptr;
    depot_dir_priv *p = dir_priv(dir);
    std::string path = ar_io_depot_entry_path(dir, name);
    int r;
    {
        depot_call call(p->timeouts, AR_DEPOT_TIMEOUT_META);
        r = ar_io_open_depot_dir_cl(p->client, path.c_str(), out, err);
    }
    // The opener gave the new handle the process-wide defaults. The parent's values replace them,
    // so limits set on one directory carry over to directories opened through it.
    if (r == 0)
        dir_priv(*out)->timeouts = p->timeouts;
    return r;
}

int depot_open_file(ar_io_dir *dir, const char *name, uint32_t flags, ar_io_file **out, ar_error *err) {
    depot_dir_priv *p = dir_priv(dir);
    std::string path = ar_io_depot_entry_path(dir, name);
    // The file starts with a copy of the directory's time-outs; changing the directory later does
    // not affect it.
    return open_depot_file(p->client, path.c_str(), flags, p->timeouts, out, err);
}

int depot_rename(ar_io_dir *dir, const char *old_name, const char *new_name, ar_error *err) {
    depot_dir_priv *p = dir_priv(dir);
    // Both names are resolved separately, so either may be an absolute path outside this
    // directory. An error record names the old path only.
    std::string from = ar_io_depot_entry_path(dir, old_name);
    std::string to = ar_io_depot_entry_path(dir, new_name);
    int r;
    {
        depot_call call(p->timeouts, AR_DEPOT_TIMEOUT_META);
        r = depot_file_rename(p->client, from.c_str(), to.c_str());
    }
    return ar_depot_error(r, from.c_str(), "depot_file_rename", err);
}

int depot_unlink(ar_io_dir *dir, const char *name, ar_error *err) {
    depot_dir_priv *p = dir_priv(dir);
    std::string path = ar_io_depot_entry_path(dir, name);
    int r;
    {
        depot_call call(p->timeouts, AR_DEPOT_TIMEOUT_META);
        r = depot_file_delete(p->client, path.c_str());
    }
    return ar_depot_error(r, path.c_str(), "depot_file_delete", err);
}

int depot_stat(ar_io_dir *dir, const char *name, uint32_t, ar_io_stat *st, ar_error *err) {
    depot_dir_priv *p = dir_priv(dir);
    std::string path = ar_io_depot_entry_path(dir, name);
    depot_info info;
    int r;
    {
        depot_call call(p->timeouts, AR_DEPOT_TIMEOUT_META);
        r = depot_file_get_info_path(p->client, path.c_str(), &info);
    }
    // `st` is filled only after success. The flags argument of the slot is not used.
    if (r < 0)
        return ar_depot_error(r, path.c_str(), "depot_file_get_info_path", err);
    ar_depot_stat_from_info(&info, st);
    return 0;
}

// Releases the depot part first, then hands the rest of the handle to the generic
// ar_io_dir_destroy. The private pointer is cleared in between so that nothing there sees freed
// memory.
void depot_dir_destroy(ar_io_dir *dir) {
    depot_dir_priv *p = dir_priv(dir);
    depot_client_put(p->client);
    delete p;
    dir->priv = nullptr;
    ar_io_dir_destroy(dir);
}

// The service has no directories to make or remove: no mkdir, no rmdir.
const ar_io_dir_ops kDepotDirOps = {
    depot_opendir,
    depot_readdir,
    depot_closedir,
    depot_open_dir,
    depot_open_file,
    depot_rename,
    depot_unlink,
    nullptr,  // commit_unlinks: nothing is batched
    depot_stat,
    nullptr,  // mkdir
    nullptr,  // rmdir
    depot_dir_destroy,
};

ar_io_dir *new_depot_dir(depot_client *client, const char *path, const ar_io_depot_timeouts &timeouts) {
    ar_io_dir *dir = ar_io_dir_create(path);
    // No AR_DIR_* flag is set, so paths built for such a directory use a forward slash.
    dir->flags = 0;
    dir->priv = new depot_dir_priv{depot_client_get(client), timeouts};
    dir->ops = kDepotDirOps;
    return dir;
}

}  // namespace

// ---------------------------------------------------------------------------
// Internal

void ar_depot_stat_from_info(const depot_info *info, ar_io_stat *st) {
    *st = {};
    // Only the file type is given, in the values POSIX uses for directories and regular files.
    // Permission bits stay 0, and so does the whole mode for any other type.
    st->mode = info->type == DEPOT_TYPE_DIR ? 0x4000 : info->type == DEPOT_TYPE_FILE ? 0x8000 : 0;
    st->flags = info->flags;
    st->mtime_ns = info->mtime_ns;
    st->size = info->size;
    st->alloc_size = info->stored_size;
}

// Returns `result` unchanged, so slots can end with this call whether they succeeded or not.
// Nothing is recorded on success, without a record, or when the record already holds a code: the
// first failure wins.
int ar_depot_error(int result, const char *path, const char *operation, ar_error *err) {
    if (result >= 0 || !err || err->code != 0)
        return result;
    err->code = result;
    err->kind = AR_ERROR_KIND_DEPOT;
    err->message = evl_strdup(evl_strerror(result));
    err->path = path ? evl_strdup(path) : nullptr;
    // Stored as a pointer while message and path are duplicated, so pass a string literal or other
    // text that lives as long as the record.
    err->operation = operation;
    return result;
}

// An absolute name is used as it is. Otherwise "a" in "/" gives "/a" and "a" in "/x" gives "/x/a";
// the root case avoids a double slash.
std::string ar_io_depot_entry_path(const ar_io_dir *dir, const char *name) {
    if (name[0] == '/')
        return name;
    // Relative names need an absolute directory path, because the client is given full paths only.
    evl_assert(dir->path[0] == '/');
    if (std::strcmp(dir->path, "/") == 0)
        return std::string("/") + name;
    return std::string(dir->path) + "/" + name;
}

// ---------------------------------------------------------------------------
// Exported

extern "C" ZEPX_API int ar_io_depot_create_cl(const char *host, const ar_io_depot_auth *auth,
                                              const char *proxy_host, uint32_t proxy_setting, const char *path,
                                              depot_client **out, ar_error *err) {
    if (!out)
        return bad_param("no place for the client");
    *out = nullptr;
    if (!host)
        return bad_param("no host given");
    // A missing `auth` acts like a record with all fields null, so the code below needs no second
    // null test. It then takes the JWT branch with a null token.
    ar_io_depot_auth none = {};
    const ar_io_depot_auth &a = auth ? *auth : none;
    // Only one way to authenticate may be chosen. The test comes before the client is allocated,
    // so there is nothing to release on this return.
    if (a.pem_path && a.jwt)
        return bad_param("both a PEM file and a JWT given");
    depot_client *client = depot_client_alloc();
    int r = depot_client_set_host(client, host);
    if (r < 0) {
        // From here on every failure has to put the client before returning, because `*out` is set
        // only at the end. `path` serves for the error records alone.
        depot_client_put(client);
        return ar_depot_error(r, path, "depot_client_set_host", err);
    }
    if (a.pem_path) {
        r = depot_client_load_auth_from_pem_file(client, a.pem_path);
        if (r < 0) {
            evl_log(EVL_LOG_ERR, "failed to configure an depotstore client: evl_err=%d (%s)", -r, evl_strerror(r));
            depot_client_put(client);
            return ar_depot_error(r, path, "depot_client_load_auth_from_pem_file", err);
        }
    } else {
        depot_client_set_jwt(client, a.jwt);
    }
    if (a.cert_digest_hex) {
        r = depot_client_set_server_cert_digest_hex(client, a.cert_digest_hex);
        if (r < 0) {
            depot_client_put(client);
            return ar_depot_error(r, path, "depot_client_set_server_cert_digest_hex", err);
        }
    }
    depot_client_set_ident(client, kIdent, 0, 0, 1);
    if (proxy_host)
        depot_client_set_http_proxy(client, proxy_host, proxy_setting);
    *out = client;
    return 0;
}

extern "C" ZEPX_API int ar_io_open_depot_dir(const char *host, const ar_io_depot_auth *auth, const char *proxy_host,
                                             uint32_t proxy_setting, const char *path, ar_io_dir **out,
                                             ar_error *err) {
    if (!out)
        return bad_param("no place for the directory");
    *out = nullptr;
    depot_client *client;
    int r = ar_io_depot_create_cl(host, auth, proxy_host, proxy_setting, path, &client, err);
    if (r < 0)
        return r;
    r = ar_io_open_depot_dir_cl(client, path, out, err);
    // The directory took its own reference, so this one is dropped on success as well. If the
    // directory could not be made, this put releases the client.
    depot_client_put(client);
    return r;
}

extern "C" ZEPX_API int ar_io_open_depot_dir_cl(depot_client *client, const char *path, ar_io_dir **out,
                                                ar_error *) {
    if (!out || !client)
        return bad_param("no client or place for the directory");
    *out = nullptr;
    // Refused without a log line or error record, so the caller learns the reason from the code
    // alone.
    if (!depot_dir_path_is_valid(path))
        return -EVL_EINVAL;
    *out = new_depot_dir(client, path, default_timeouts());
    return 0;
}

extern "C" ZEPX_API int ar_io_open_depot_file(const char *host, const ar_io_depot_auth *auth,
                                              const char *proxy_host, uint32_t proxy_setting, const char *path,
                                              uint32_t flags, ar_io_file **out, ar_error *err) {
    if (!out)
        return bad_param("no place for the file");
    *out = nullptr;
    // Tested before the client is set up, so that a call bound to fail does not load credentials
    // first.
    if (flags & AR_O_EXCL)
        return bad_param("depot files cannot be opened exclusively");
    depot_client *client;
    int r = ar_io_depot_create_cl(host, auth, proxy_host, proxy_setting, path, &client, err);
    if (r < 0)
        return r;
    r = ar_io_open_depot_file_cl(client, path, flags, out, err);
    // A successful open has left the handle with its own client reference, so the local one goes
    // in either case.
    depot_client_put(client);
    return r;
}

extern "C" ZEPX_API int ar_io_open_depot_file_cl(depot_client *client, const char *path, uint32_t flags,
                                                 ar_io_file **out, ar_error *err) {
    if (!out || !client || !path)
        return bad_param("no client, path or place for the file");
    *out = nullptr;
    if (flags & AR_O_EXCL)
        return bad_param("depot files cannot be opened exclusively");
    return open_depot_file(client, path, flags, default_timeouts(), out, err);
}

extern "C" ZEPX_API int ar_io_wrap_depot_file(depot_file *file, const ar_io_depot_timeouts *timeouts,
                                              ar_io_file **out) {
    if (!file || !out)
        return bad_param("no client file or place for the handle");
    // Null time-outs select the process-wide defaults here, unlike in the setters, where null
    // clears the values. The handle now owns `file`, which the caller must not close itself.
    wrap_file(file, timeouts ? *timeouts : default_timeouts(), out);
    return 0;
}

extern "C" ZEPX_API bool ar_io_is_depot_dir(const ar_io_dir *dir) {
    // The destroy slot identifies the back end, as only handles made here carry this function.
    // Code that replaces the slot on a handle would make it unrecognisable.
    return dir && dir->ops.destroy == depot_dir_destroy;
}

namespace {

// Same idea for files, by the close slot.
bool is_depot_file(const ar_io_file *file) { return file && file->ops.close == depot_close; }

// The private records of a handle that must be a depot one; none (after an
// error line) for another handle.
depot_dir_priv *depot_dir_of(const ar_io_dir *dir, const char *func) {
    if (ar_io_is_depot_dir(dir))
        return dir_priv(dir);
    evl_log(EVL_LOG_ERR, "%s: not a depot directory", func);
    return nullptr;
}

depot_file_priv *depot_file_of(const ar_io_file *file, const char *func) {
    if (is_depot_file(file))
        return file_priv(file);
    evl_log(EVL_LOG_ERR, "%s: not a depot file", func);
    return nullptr;
}

}  // namespace

extern "C" ZEPX_API depot_client *ar_io_depot_get_dir_client(const ar_io_dir *dir) {
    depot_dir_priv *p = depot_dir_of(dir, __func__);
    // Borrowed: no reference is added, so a caller that keeps the client beyond the handle's life
    // has to take one.
    return p ? p->client : nullptr;
}

extern "C" ZEPX_API depot_client *ar_io_depot_get_file_client(const ar_io_file *file) {
    depot_file_priv *p = depot_file_of(file, __func__);
    return p ? p->client : nullptr;
}

extern "C" ZEPX_API depot_file *ar_io_file_depot_get_file(const ar_io_file *file) {
    depot_file_priv *p = depot_file_of(file, __func__);
    // Still owned by the handle, which closes it in depot_close.
    return p ? p->file : nullptr;
}

extern "C" ZEPX_API ar_io_depot_timeouts *ar_io_depot_get_dir_timeout(ar_io_dir *dir) {
    depot_dir_priv *p = depot_dir_of(dir, __func__);
    // Points into the handle, so writes through it affect the following calls and the pointer dies
    // with the handle. No lock guards it, unlike the defaults.
    return p ? &p->timeouts : nullptr;
}

extern "C" ZEPX_API ar_io_depot_timeouts *ar_io_depot_get_file_timeout(ar_io_file *file) {
    depot_file_priv *p = depot_file_of(file, __func__);
    return p ? &p->timeouts : nullptr;
}

extern "C" ZEPX_API void ar_io_depot_set_ops_timeout(const ar_io_depot_timeouts *timeouts) {
    std::lock_guard<std::mutex> g(g_default_lock);
    // Affects handles that take the defaults from now on. Null switches the default time-outs off.
    replace_timeouts(&g_default_timeouts, timeouts);
}

extern "C" ZEPX_API void ar_io_depot_set_timeout(uint32_t kind, uint32_t ms) {
    std::lock_guard<std::mutex> g(g_default_lock);
    // The lock covers the read and write of the whole record, so openers on other threads copy it
    // either before or after this change.
    set_timeouts(&g_default_timeouts, kind, ms);
}

extern "C" ZEPX_API void ar_io_depot_set_dir_ops_timeout(ar_io_dir *dir, const ar_io_depot_timeouts *timeouts) {
    if (depot_dir_priv *p = depot_dir_of(dir, __func__))
        replace_timeouts(&p->timeouts, timeouts);
}

extern "C" ZEPX_API void ar_io_depot_set_dir_timeout(ar_io_dir *dir, uint32_t kind, uint32_t ms) {
    if (depot_dir_priv *p = depot_dir_of(dir, __func__))
        set_timeouts(&p->timeouts, kind, ms);
}

extern "C" ZEPX_API void ar_io_depot_set_file_ops_timeout(ar_io_file *file, const ar_io_depot_timeouts *timeouts) {
    if (depot_file_priv *p = depot_file_of(file, __func__))
        replace_timeouts(&p->timeouts, timeouts);
}

extern "C" ZEPX_API void ar_io_depot_set_file_timeout(ar_io_file *file, uint32_t kind, uint32_t ms) {
    // Takes effect with the next call on this file only; the directory it came from keeps its
    // values.
    if (depot_file_priv *p = depot_file_of(file, __func__))
        set_timeouts(&p->timeouts, kind, ms);
}

extern "C" ZEPX_API int ar_depot_is_deleted(ar_io_dir *dir, const char *name, ar_error *err) {
    // A handle of another back end is logged twice, once by depot_dir_of with the function name
    // and once here, and gives -5099.
    if (!depot_dir_of(dir, __func__) || !name)
        return bad_param("no depot directory or name given");
    ar_io_stat st = {};
    // Goes through the stat slot, so relative names, the time-out and the error record are handled
    // as in any other lookup. A negative result means the state is unknown, not that the file is
    // there.
    int r = dir->ops.stat(dir, name, 0, &st, err);
    if (r < 0)
        return r;
    // The client's flags were copied unchanged into `st`, so this tests the client's own bit: 1
    // for a deleted file, 0 for one that is not.
    return st.flags & AR_IO_STAT_DELETED ? 1 : 0;
}
