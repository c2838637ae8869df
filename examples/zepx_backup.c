/*
 * zepx-backup: an example backup host written against the public headers
 * only, linked to the shared library.
 *
 *   zepx-backup backup SRC ARCHIVE [--workers N] [--chain full|diff]
 *   zepx-backup restore ARCHIVE DEST [--slice N] [--workers N]
 *   zepx-backup list ARCHIVE [--slice N]
 *   zepx-backup verify SRC ARCHIVE [--slice N] [--workers N]
 *   zepx-backup changes ARCHIVE PATH SLICE_A SLICE_B
 *
 * Encryption: with --password-file F (its first line) or the environment
 * variable ZEPX_PASSWORD the password never shows on the command line. A
 * new archive is then encrypted with AES-256-GCM under that password; an
 * existing encrypted archive opens only with it.
 *
 * ARCHIVE is DIR/NAME: the directory that holds the archive's volume files
 * and the archive's name. A backup is incremental over the newest slice;
 * --chain full starts a new full chain, --chain diff a differential backup
 * over the newest full backup.
 *
 * Runtime model: the host starts one runtime loop and one context on it.
 * Every library call runs inside that context: the main thread and the
 * worker threads enter it with evl_move_to_coroutine() (they then run as
 * coroutines of the context, serialised with its other coroutines) and
 * leave it with evl_move_from_coroutine() around every blocking file call
 * of their own (read, write, open, mkdir), so the loop never waits for the
 * host's disk. Buffers pass between the two sides by plain hand-over on the
 * same thread.
 *
 * Stored layout: each file, directory and symbolic link of SRC is an item
 * named "/" + its path relative to SRC ('\' doubled), of type 1 (file),
 * 2 (directory) or 3 (symbolic link). Stream 0 holds a file's bytes (holes
 * of sparse files are not written and read back as holes) or a link's
 * target. The user value holds mode, mtime and size (27 bytes, see
 * encode_uv()); the size there is authoritative. A file that shrank is
 * opened with truncation, and every file's stream is set to the file's size.
 *
 * restore, list and verify walk the slice's items with an item list
 * (ar_item_list_start() as of the slice): its complete items in the
 * archive's name order, where a directory's entries come before the
 * contents of its subdirectories. Backup also writes a manifest item
 * "/.zepx-manifest" per slice (the names of the slice's entries in walk
 * order, as "ZEPXMAN1" followed by one record per entry: type byte,
 * relative path, NUL), which the walks pass over. Entries that vanished
 * from SRC (items of the previous slice that the walk did not meet) are
 * deleted from the new slice. Hard links are stored as separate files.
 * changes prints the byte ranges in which two slices' versions of a file
 * differ.
 *
 * Witness: backup witnesses every file with the SHA-256 of its contents
 * (holes count as zeros). verify seals the archive's open witness tree,
 * first appending its root to "ARCHIVE.roots" (one hex line per sealed
 * tree, the host's own record), then asks for a proof of every file it
 * reads back and checks it with the host's own SHA-256: the file's hash
 * folded with the proof's path (each step hashing the two 32-byte values,
 * the smaller by memcmp first) must give a root recorded there.
 */
#define _GNU_SOURCE

#include <zepx/ar_encr.h>
#include <zepx/ar_error.h>
#include <zepx/ar_io.h>
#include <zepx/ar_item.h>
#include <zepx/ar_slice.h>
#include <zepx/ar_witness.h>
#include <zepx/archive.h>
#include <zepx/evl.h>
#include <zepx/lsm_item.h>
#include <zepx/page.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

enum { T_FILE = 1, T_DIR = 2, T_LINK = 3, T_MANIFEST = 4 };

#define MANIFEST_NAME "/.zepx-manifest"
#define MANIFEST_MAGIC "ZEPXMAN1"
#define CHUNK (1u << 20)
#define UV_LEN 27
#define PROGRESS_S 2

/* ---- Small helpers ------------------------------------------------------ */

static void *xmalloc(size_t n) {
    void *p = malloc(n ? n : 1);
    if (!p) {
        fprintf(stderr, "zepx-backup: out of memory\n");
        exit(1);
    }
    return p;
}

static void *xrealloc(void *p, size_t n) {
    p = realloc(p, n ? n : 1);
    if (!p) {
        fprintf(stderr, "zepx-backup: out of memory\n");
        exit(1);
    }
    return p;
}

static char *xstrdup(const char *s) {
    size_t n = strlen(s) + 1;
    return memcpy(xmalloc(n), s, n);
}

static char *join_path(const char *a, const char *b) {
    size_t la = strlen(a), lb = strlen(b);
    char *p = xmalloc(la + lb + 2);
    memcpy(p, a, la);
    size_t o = la;
    if (lb) {
        if (!la || a[la - 1] != '/')
            p[o++] = '/';
        memcpy(p + o, b, lb);
        o += lb;
    }
    p[o] = 0;
    return p;
}

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static void put_be(uint8_t *p, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--, v >>= 8)
        p[i] = (uint8_t)v;
}

static uint64_t get_be(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | p[i];
    return v;
}

/* ---- SHA-256 of the host's own (FIPS 180-4) -------------------------------- */

struct sha256 {
    uint32_t h[8];
    uint8_t buf[64];
    uint64_t len;
};

static const uint32_t sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

static uint32_t ror32(uint32_t x, int n) { return x >> n | x << (32 - n); }

static void sha256_block(struct sha256 *c, const uint8_t *p) {
    uint32_t w[64], v[8];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)get_be(p + 4 * i, 4);
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = ror32(w[i - 15], 7) ^ ror32(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = ror32(w[i - 2], 17) ^ ror32(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    memcpy(v, c->h, sizeof(v));
    for (int i = 0; i < 64; i++) {
        uint32_t t1 = v[7] + (ror32(v[4], 6) ^ ror32(v[4], 11) ^ ror32(v[4], 25)) + ((v[4] & v[5]) ^ (~v[4] & v[6])) +
                      sha256_k[i] + w[i];
        uint32_t t2 = (ror32(v[0], 2) ^ ror32(v[0], 13) ^ ror32(v[0], 22)) + ((v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]));
        memmove(v + 1, v, 7 * sizeof(uint32_t));
        v[4] += t1;
        v[0] = t1 + t2;
    }
    for (int i = 0; i < 8; i++)
        c->h[i] += v[i];
}

static void sha256_init(struct sha256 *c) {
    static const uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(c->h, iv, sizeof(iv));
    c->len = 0;
}

static void sha256_update(struct sha256 *c, const void *data, size_t n) {
    const uint8_t *p = data;
    while (n) {
        size_t used = c->len % 64, take = 64 - used < n ? 64 - used : n;
        if (used == 0 && n >= 64) {
            sha256_block(c, p);
            take = 64;
        } else {
            memcpy(c->buf + used, p, take);
            if (used + take == 64)
                sha256_block(c, c->buf);
        }
        c->len += take;
        p += take;
        n -= take;
    }
}

static void sha256_zeros(struct sha256 *c, uint64_t n) {
    static const uint8_t zeros[4096];
    for (; n; n -= n < sizeof(zeros) ? n : sizeof(zeros))
        sha256_update(c, zeros, n < sizeof(zeros) ? (size_t)n : sizeof(zeros));
}

static void sha256_final(struct sha256 *c, uint8_t out[32]) {
    uint64_t bits = c->len * 8;
    uint8_t pad[72] = {0x80};
    size_t padlen = (c->len % 64 < 56 ? 56 : 120) - c->len % 64;
    put_be(pad + padlen, bits, 8);
    sha256_update(c, pad, padlen + 8);
    for (int i = 0; i < 8; i++)
        put_be(out + 4 * i, c->h[i], 4);
}

static void sha256_of(const void *a, size_t an, const void *b, size_t bn, uint8_t out[32]) {
    struct sha256 c;
    sha256_init(&c);
    sha256_update(&c, a, an);
    sha256_update(&c, b, bn);
    sha256_final(&c, out);
}

/* ---- Entries and user values --------------------------------------------- */

struct entry {
    char *rel; /* path relative to the tree's root, no leading '/' */
    uint8_t type;
    uint32_t mode;
    int64_t mtime_s;
    uint32_t mtime_ns;
    uint64_t size;
};

struct entries {
    struct entry *v;
    size_t n, cap;
};

static void entries_add(struct entries *l, const struct entry *e) {
    if (l->n == l->cap) {
        l->cap = l->cap ? l->cap * 2 : 64;
        l->v = xrealloc(l->v, l->cap * sizeof(*l->v));
    }
    l->v[l->n++] = *e;
}

static void entries_free(struct entries *l) {
    for (size_t i = 0; i < l->n; i++)
        free(l->v[i].rel);
    free(l->v);
    memset(l, 0, sizeof(*l));
}

/* User value: 'Z', version 1, type, mode (4), mtime seconds (8), mtime
 * nanoseconds (4), size (8); big-endian. */
static void encode_uv(const struct entry *e, uint8_t uv[UV_LEN]) {
    uv[0] = 'Z';
    uv[1] = 1;
    uv[2] = e->type;
    put_be(uv + 3, e->mode, 4);
    put_be(uv + 7, (uint64_t)e->mtime_s, 8);
    put_be(uv + 15, e->mtime_ns, 4);
    put_be(uv + 19, e->size, 8);
}

static bool decode_uv(const ar_meta *m, struct entry *e) {
    if (m->len != UV_LEN || m->data[0] != 'Z' || m->data[1] != 1)
        return false;
    e->type = m->data[2];
    e->mode = (uint32_t)get_be(m->data + 3, 4);
    e->mtime_s = (int64_t)get_be(m->data + 7, 8);
    e->mtime_ns = (uint32_t)get_be(m->data + 15, 4);
    e->size = get_be(m->data + 19, 8);
    return true;
}

static void entry_from_stat(struct entry *e, const struct stat *st) {
    e->mode = (uint32_t)st->st_mode & 07777;
    e->mtime_s = st->st_mtim.tv_sec;
    e->mtime_ns = (uint32_t)st->st_mtim.tv_nsec;
    e->size = (uint64_t)st->st_size;
}

/* Item name of a relative path: "/" + path with '\' doubled (the escape
 * character of item names). */
static ar_name item_name(const char *rel) {
    size_t n = strlen(rel), extra = 0;
    for (size_t i = 0; i < n; i++)
        extra += rel[i] == '\\';
    ar_name name;
    name.len = (uint32_t)(1 + n + extra);
    name.data = xmalloc(name.len);
    size_t o = 0;
    name.data[o++] = '/';
    for (size_t i = 0; i < n; i++) {
        name.data[o++] = rel[i];
        if (rel[i] == '\\')
            name.data[o++] = '\\';
    }
    return name;
}

static int cmp_str(const void *a, const void *b) {
    return strcmp(*(char *const *)a, *(char *const *)b);
}

static int cmp_entry(const void *a, const void *b) {
    return strcmp(((const struct entry *)a)->rel, ((const struct entry *)b)->rel);
}

/* The archive's directory, left out of walks when it lies inside the tree. */
static struct stat archive_dir_st;
static bool archive_dir_known;

static void note_archive_dir(const char *dir) {
    archive_dir_known = stat(dir, &archive_dir_st) == 0;
}

/* Walks `root` (outside the runtime) in pre-order, names sorted per
 * directory. Other file types (sockets, devices, fifos) and the archive's
 * own directory are counted and skipped. Returns 0 or -1 after a message. */
static int walk(const char *root, const char *rel, struct entries *out, size_t *skipped) {
    char *dir = rel[0] ? join_path(root, rel) : xstrdup(root);
    DIR *d = opendir(dir);
    if (!d) {
        fprintf(stderr, "zepx-backup: cannot read directory %s: %s\n", dir, strerror(errno));
        free(dir);
        return -1;
    }
    char **names = NULL;
    size_t n = 0, cap = 0;
    struct dirent *de;
    while ((de = readdir(d))) {
        if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, ".."))
            continue;
        if (n == cap) {
            cap = cap ? cap * 2 : 32;
            names = xrealloc(names, cap * sizeof(*names));
        }
        names[n++] = xstrdup(de->d_name);
    }
    closedir(d);
    if (n)
        qsort(names, n, sizeof(*names), cmp_str);
    int r = 0;
    for (size_t i = 0; i < n; i++) {
        char *child = rel[0] ? join_path(rel, names[i]) : xstrdup(names[i]);
        char *path = join_path(root, child);
        struct stat st;
        if (lstat(path, &st) != 0) {
            fprintf(stderr, "zepx-backup: cannot stat %s: %s\n", path, strerror(errno));
            r = -1;
        } else if (!rel[0] && !strcmp(names[i], MANIFEST_NAME + 1)) {
            fprintf(stderr, "zepx-backup: skipping %s: the name is reserved for the manifest\n", path);
            (*skipped)++;
        } else {
            struct entry e = {0};
            entry_from_stat(&e, &st);
            if (S_ISREG(st.st_mode))
                e.type = T_FILE;
            else if (S_ISDIR(st.st_mode) && archive_dir_known && st.st_dev == archive_dir_st.st_dev &&
                     st.st_ino == archive_dir_st.st_ino)
                fprintf(stderr, "zepx-backup: skipping %s: it holds the archive\n", path);
            else if (S_ISDIR(st.st_mode))
                e.type = T_DIR, e.size = 0;
            else if (S_ISLNK(st.st_mode))
                e.type = T_LINK;
            if (e.type) {
                e.rel = child;
                child = NULL;
                entries_add(out, &e);
                if (e.type == T_DIR && walk(root, e.rel, out, skipped) != 0)
                    r = -1;
            } else {
                (*skipped)++;
            }
        }
        free(path);
        free(child);
        if (r)
            break;
    }
    for (size_t i = 0; i < n; i++)
        free(names[i]);
    free(names);
    free(dir);
    return r;
}

/* ---- The host's runtime and archive --------------------------------------- */

struct host {
    evl_loop *loop;
    evl_context *ctx;
    unsigned workers; /* host threads that call the library */
    ar_io_dir *dir;
    archive *ar;
    char *password;    /* or NULL: no encryption; wiped before it is freed */
    char *ar_dir;
    char *ar_name;
    char *root;        /* SRC or DEST */
    uint32_t sid;      /* the slice written or read */
    uint32_t prev_sid; /* backup: the newest complete slice before, or 0 */
    struct entries ents;

    pthread_mutex_t lock;
    pthread_cond_t cond;
    size_t next;       /* next entry to take */
    unsigned running;  /* worker threads still at work */
    atomic_int failed;
    atomic_int differences;
    uint8_t (*roots)[32]; /* verify: the witness roots recorded in ARCHIVE.roots */
    size_t nroots;
    atomic_size_t proofs;
    atomic_size_t done, files, dirs, links, unchanged;
    size_t vanished;   /* backup: items deleted because their entries vanished */
    atomic_uint_fast64_t bytes;
};

static void report(struct host *h, const char *what, int code) {
    fprintf(stderr, "zepx-backup: %s: %s (%d)\n", what, ar_strerror(code), code);
    if (h)
        atomic_store(&h->failed, 1);
}

static void reportf(struct host *h, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
static void reportf(struct host *h, int code, const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    report(h, buf, code);
}

static void report_os(struct host *h, const char *what, const char *path) {
    fprintf(stderr, "zepx-backup: %s %s: %s\n", what, path, strerror(errno));
    atomic_store(&h->failed, 1);
}

static void report_error_record(const ar_error *err) {
    if (err->message || err->path)
        fprintf(stderr, "zepx-backup:   %s%s%s\n", err->message ? err->message : "", err->path ? " " : "",
                err->path ? err->path : "");
}

static int enter(struct host *h) {
    int r = evl_move_to_coroutine(h->ctx);
    if (r) {
        fprintf(stderr, "zepx-backup: cannot enter the runtime context: %d\n", r);
        atomic_store(&h->failed, 1);
    }
    return r;
}

static void leave(void) { evl_move_from_coroutine(); }

/* Splits DIR/NAME. */
static int split_archive_arg(struct host *h, const char *arg) {
    const char *slash = strrchr(arg, '/');
    if (!slash || !slash[1]) {
        if (slash || !arg[0]) {
            fprintf(stderr, "zepx-backup: ARCHIVE must be DIR/NAME, got \"%s\"\n", arg);
            return -1;
        }
        h->ar_dir = xstrdup(".");
        h->ar_name = xstrdup(arg);
        return 0;
    }
    size_t n = (size_t)(slash - arg);
    h->ar_dir = n ? strndup(arg, n) : xstrdup("/");
    h->ar_name = xstrdup(slash + 1);
    return 0;
}

/* The password user of the archives this host writes. */
static const char kUser[] = "zepx-backup";

/* In the context, after the open: a new archive gets AES-256-GCM under the
 * host's password; an encrypted one is unlocked with it (checked now). */
static int use_password(struct host *h) {
    uint8_t alg = archive_encr_get_alg(h->ar);
    if (!h->password) {
        if (alg) {
            fprintf(stderr, "zepx-backup: the archive is encrypted: give --password-file F or ZEPX_PASSWORD\n");
            atomic_store(&h->failed, 1);
            return AR_E_PASSWORD_REQUIRED;
        }
        return 0;
    }
    int r = archive_encr_set_engine(h->ar, get_openssl_engine());
    bool is_new = !alg && archive_get_commit_seq(h->ar) == 0 && archive_get_slice_cnt(h->ar) == 0;
    if (r) {
        report(h, "cannot install the crypto engine", r);
    } else if (alg) {
        r = archive_encr_use_passwd(h->ar, kUser, h->password, 1);
        if (r == AR_E_PASSWORD_REQUIRED || r == AR_E_NOT_FOUND) {
            fprintf(stderr, "zepx-backup: wrong password for the archive\n");
            atomic_store(&h->failed, 1);
        } else if (r) {
            report(h, "cannot unlock the archive", r);
        }
    } else if (!is_new) {
        fprintf(stderr, "zepx-backup: the archive is not encrypted; it stays so (leave the password out)\n");
        atomic_store(&h->failed, 1);
        r = AR_E_INVALID;
    } else if ((r = archive_encr_set_alg(h->ar, AR_ENCR_AES_256_GCM)) != 0) {
        report(h, "cannot encrypt the new archive", r);
    } else if ((r = archive_encr_set_passwd(h->ar, kUser, h->password)) != 0) {
        report(h, "cannot set the archive's password", r);
    }
    return r;
}

/* The password of --password-file F (its first line) or of ZEPX_PASSWORD,
 * in a heap copy; NULL when neither is given. Exits on an unreadable file. */
static char *read_password(const char *file) {
    if (!file) {
        const char *env = getenv("ZEPX_PASSWORD");
        return env && *env ? xstrdup(env) : NULL;
    }
    FILE *f = fopen(file, "r");
    if (!f) {
        fprintf(stderr, "zepx-backup: cannot read the password file %s: %s\n", file, strerror(errno));
        exit(2);
    }
    char *line = NULL;
    size_t cap = 0;
    ssize_t n = getline(&line, &cap, f);
    fclose(f);
    if (n <= 0) {
        free(line);
        fprintf(stderr, "zepx-backup: the password file %s is empty\n", file);
        exit(2);
    }
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        line[--n] = '\0';
    return line;
}

static void free_password(char *pw) {
    if (pw) {
        explicit_bzero(pw, strlen(pw));
        free(pw);
    }
}

/* In the context: opens the archive's directory and the archive. */
static int open_archive(struct host *h, uint32_t mode) {
    ar_error err;
    ar_error_init(&err);
    int r = ar_io_open_local_dir(h->ar_dir, NULL, &h->dir, &err);
    if (r) {
        fprintf(stderr, "zepx-backup: cannot open directory %s: error %d\n", h->ar_dir, r);
        report_error_record(&err);
        ar_error_fini(&err);
        atomic_store(&h->failed, 1);
        return r;
    }
    /* A host that streams through its data needs little page cache:
     * ZEPX_CACHE_MB sets it (default 64). */
    const char *cache_mb = getenv("ZEPX_CACHE_MB");
    ar_set_global_page_cache_limit((uint64_t)(cache_mb && *cache_mb ? atoi(cache_mb) : 64) << 20);
    h->ar = archive_alloc();
    if (!h->ar) {
        report(h, "cannot allocate an archive", AR_E_NO_MEMORY);
        return AR_E_NO_MEMORY;
    }
    r = archive_open(h->ar, h->dir, h->ar_name, mode, &err);
    if (r) {
        reportf(h, r, "cannot open archive %s in %s", h->ar_name, h->ar_dir);
        report_error_record(&err);
        ar_error_fini(&err);
        archive_free(h->ar);
        h->ar = NULL;
        return r;
    }
    ar_error_fini(&err);
    return use_password(h);
}

/* In the context: closes (when open) and frees the archive and the
 * directory handle. Returns the close's result. */
static int close_archive(struct host *h) {
    int r = 0;
    if (h->ar) {
        ar_error err;
        ar_error_init(&err);
        if (archive_is_opened(h->ar)) {
            r = archive_close(h->ar, &err);
            if (r) {
                report(h, "closing the archive failed", r);
                report_error_record(&err);
            }
        }
        ar_error_fini(&err);
        archive_free(h->ar);
        h->ar = NULL;
    }
    if (h->dir) {
        ar_io_dir_put(h->dir);
        h->dir = NULL;
    }
    return r;
}

/* In the context: closes the archive and leaves the context. 1 after
 * "zepx-backup: <failed>" when the command's result `r`, the close or any
 * worker failed, else 0. */
static int close_and_leave(struct host *h, int r, const char *failed) {
    int rc = close_archive(h);
    leave();
    if (r || rc || atomic_load(&h->failed)) {
        fprintf(stderr, "zepx-backup: %s\n", failed);
        return 1;
    }
    return 0;
}

/* In the context: picks slice `want` (0: the newest complete one). */
static int pick_slice(struct host *h, uint32_t want) {
    ar_slice_info info;
    memset(&info, 0, sizeof(info));
    if (want) {
        int r = archive_slice_query(h->ar, want, &info);
        if (r < 0) {
            reportf(h, r, "cannot read slice %u", want);
            return r;
        }
        if (r == 0 || info.deleted) {
            fprintf(stderr, "zepx-backup: the archive has no slice %u\n", want);
            atomic_store(&h->failed, 1);
            return AR_E_NOT_FOUND;
        }
        if (info.ftime == 0) {
            fprintf(stderr, "zepx-backup: slice %u was never finished\n", want);
            atomic_store(&h->failed, 1);
            return AR_E_NOT_FOUND;
        }
        h->sid = want;
        return 0;
    }
    int r = ar_slice_last(h->ar, &info, 1, 1);
    if (r == AR_E_NOT_FOUND) {
        fprintf(stderr, "zepx-backup: the archive holds no finished slice\n");
        atomic_store(&h->failed, 1);
        return r;
    }
    if (r < 0) {
        report(h, "cannot find the newest slice", r);
        return r;
    }
    h->sid = info.sid;
    return 0;
}

/* In the context: reads [off, off + len) of an opened stream; bytes the
 * stream does not hold read as zeros. 0 or < 0 after a message. */
static int read_stream_full(struct host *h, ar_stream *s, uint64_t off, void *dst, uint32_t len, const char *rel) {
    int r = archive_stream_read_simple(s, off, dst, len);
    if (r < 0) {
        reportf(h, r, "reading %s at %" PRIu64 " failed", rel, off);
        return r;
    }
    if ((uint32_t)r < len)
        memset((uint8_t *)dst + r, 0, len - (uint32_t)r);
    return 0;
}

/* In the context: the item `rel` as of the host's slice, with its user value
 * decoded into *e (its rel stays as it is). 0, or < 0 after a message. */
static int query_entry(struct host *h, const char *rel, ar_item **out, struct entry *e) {
    ar_name name = rel[0] == '/' ? (ar_name){xstrdup(rel), (uint32_t)strlen(rel)} : item_name(rel);
    ar_item *item = NULL;
    int r = archive_item_query(h->ar, &name, h->sid, &item);
    free(name.data);
    if (r == AR_E_NOT_FOUND || r == 0) {
        fprintf(stderr, "zepx-backup: %s is missing from slice %u\n", rel, h->sid);
        atomic_store(&h->failed, 1);
        return AR_E_NOT_FOUND;
    }
    if (r < 0) {
        reportf(h, r, "cannot query %s", rel);
        return r;
    }
    const ar_item_info *info = archive_item_get_info(item);
    if (!decode_uv(&info->meta, e)) {
        fprintf(stderr, "zepx-backup: %s carries no host attributes (user value of %u bytes)\n", rel,
                info->meta.len);
        atomic_store(&h->failed, 1);
        (void)archive_item_close(item);
        return AR_E_CORRUPTED;
    }
    *out = item;
    return 0;
}

/* In the context: reads a whole small stream (a manifest, a link target) of
 * the entry described by `e`. A malloc'd buffer of e->size bytes + NUL. */
static int read_item_bytes(struct host *h, ar_item *item, const struct entry *e, const char *rel, char **out) {
    if (e->size > (64u << 20)) {
        fprintf(stderr, "zepx-backup: %s is too large to read at once (%" PRIu64 " bytes)\n", rel, e->size);
        atomic_store(&h->failed, 1);
        return AR_E_INVALID;
    }
    char *buf = xmalloc(e->size + 1);
    buf[e->size] = 0;
    int r = 0;
    if (e->size) {
        ar_stream *s = NULL;
        r = archive_item_get_read_stream(item, 0, &s);
        if (r < 0) {
            reportf(h, r, "cannot open the data of %s", rel);
        } else {
            r = read_stream_full(h, s, 0, buf, (uint32_t)e->size, rel);
            int rc = archive_stream_close(s);
            if (!r && rc < 0) {
                r = rc;
                reportf(h, r, "closing the data of %s failed", rel);
            }
        }
    }
    if (r < 0) {
        free(buf);
        return r;
    }
    *out = buf;
    return 0;
}

/* The relative path of an item name: the leading '/' dropped and doubled
 * '\\' undone. A malloc'd string, or NULL for a name this host never writes. */
static char *rel_of_name(const ar_name *name) {
    if (name->len < 2 || name->data[0] != '/')
        return NULL;
    char *rel = xmalloc(name->len);
    size_t o = 0;
    for (uint32_t i = 1; i < name->len; i++) {
        char c = name->data[i];
        if (c == '\\' && (++i == name->len || name->data[i] != '\\')) {
            free(rel);
            return NULL;
        }
        if (c == 0) {
            free(rel);
            return NULL;
        }
        rel[o++] = c;
    }
    rel[o] = 0;
    return rel;
}

/* In the context: the entries of the host's slice into h->ents, with their
 * attributes, from an item list as of the slice: complete items in the
 * archive's name order, a directory before its contents. The manifest item
 * of older slices is passed over. */
static int load_items(struct host *h) {
    ar_item_list list;
    memset(&list, 0, sizeof(list));
    list.slice_id = h->sid;
    int r = ar_item_list_start(h->ar, &list);
    for (; r > 0; r = ar_item_list_next(&list)) {
        const ar_item_info *info = &list.cur;
        if (info->name.len == strlen(MANIFEST_NAME) && !memcmp(info->name.data, MANIFEST_NAME, info->name.len))
            continue;
        struct entry e = {0};
        e.rel = rel_of_name(&info->name);
        if (!e.rel || !decode_uv(&info->meta, &e) || (e.type != T_FILE && e.type != T_DIR && e.type != T_LINK)) {
            fprintf(stderr, "zepx-backup: slice %u holds an item this host did not write: \"%.*s\"\n", h->sid,
                    (int)info->name.len, info->name.data);
            free(e.rel);
            r = AR_E_CORRUPTED;
            break;
        }
        entries_add(&h->ents, &e);
    }
    ar_item_list_release(&list);
    if (r < 0) {
        if (r != AR_E_CORRUPTED)
            reportf(h, r, "cannot list the items of slice %u", h->sid);
        atomic_store(&h->failed, 1);
        return r;
    }
    return 0;
}

/* In the context: opens the archive to read slice `want` (0: the newest
 * complete one) and lists the slice's entries. */
static int open_slice(struct host *h, uint32_t want) {
    int r = open_archive(h, AR_MODE_READONLY);
    if (!r)
        r = pick_slice(h, want);
    if (!r)
        r = load_items(h);
    return r;
}

/* ---- Worker threads --------------------------------------------------------- */

typedef void (*entry_fn)(struct host *h, struct entry *e, uint8_t *buf);

struct worker {
    struct host *h;
    entry_fn fn;
};

static void *worker_main(void *p) {
    struct worker *w = p;
    struct host *h = w->h;
    uint8_t *buf = xmalloc(CHUNK);
    for (;;) {
        pthread_mutex_lock(&h->lock);
        size_t i = h->next < h->ents.n && !atomic_load(&h->failed) ? h->next++ : SIZE_MAX;
        pthread_mutex_unlock(&h->lock);
        if (i == SIZE_MAX)
            break;
        w->fn(h, &h->ents.v[i], buf);
        atomic_fetch_add(&h->done, 1);
    }
    free(buf);
    pthread_mutex_lock(&h->lock);
    if (--h->running == 0)
        pthread_cond_broadcast(&h->cond);
    pthread_mutex_unlock(&h->lock);
    return NULL;
}

/* Runs `fn` over h->ents on `n` threads, printing progress every
 * PROGRESS_S seconds. */
static void run_workers(struct host *h, unsigned n, entry_fn fn, const char *verb) {
    struct worker w = {h, fn};
    pthread_t *t = xmalloc(n * sizeof(*t));
    h->next = 0;
    h->running = 0;
    double t0 = now_s();
    for (unsigned i = 0; i < n; i++) {
        if (pthread_create(&t[i], NULL, worker_main, &w) != 0) {
            fprintf(stderr, "zepx-backup: cannot start a worker thread\n");
            atomic_store(&h->failed, 1);
            break;
        }
        pthread_mutex_lock(&h->lock);
        h->running++;
        pthread_mutex_unlock(&h->lock);
    }
    unsigned started = h->running;
    pthread_mutex_lock(&h->lock);
    while (h->running) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        ts.tv_sec += PROGRESS_S;
        if (pthread_cond_timedwait(&h->cond, &h->lock, &ts) == ETIMEDOUT && h->running) {
            double dt = now_s() - t0;
            printf("  %s: %zu/%zu entries, %.1f MiB, %.1f MB/s\n", verb, atomic_load(&h->done), h->ents.n,
                   (double)atomic_load(&h->bytes) / (1 << 20), (double)atomic_load(&h->bytes) / 1e6 / dt);
            fflush(stdout);
        }
    }
    pthread_mutex_unlock(&h->lock);
    for (unsigned i = 0; i < started; i++)
        pthread_join(t[i], NULL);
    free(t);
}

/* ---- backup ------------------------------------------------------------------ */

/* In the context: writes `len` bytes of `data` at `off`; 0 or < 0. */
static int write_at(struct host *h, ar_stream *s, uint64_t off, const void *data, uint32_t len, const char *rel) {
    int r = archive_stream_write(s, off, data, len, 0);
    if (r < 0)
        reportf(h, r, "writing %s at %" PRIu64 " failed", rel, off);
    return r;
}

/* In the context (entered and left inside): copies the data regions of the
 * open file `fd` into stream `s`; holes are skipped. Returns the end of
 * the last region read, or < 0. */
static int64_t copy_file_data(struct host *h, int fd, uint64_t size, ar_stream *s, uint8_t *buf, const char *rel,
                              struct sha256 *hc) {
    uint64_t off = 0, end = 0;
    while (off < size) {
        leave();
        off_t d = lseek(fd, (off_t)off, SEEK_DATA);
        off_t hole = -1;
        if (d < 0 && errno == ENXIO) {
            if (enter(h))
                return AR_E_CANCELED;
            break;
        }
        if (d < 0)
            d = (off_t)off;  /* no hole support: all data */
        else
            hole = lseek(fd, d, SEEK_HOLE);
        uint64_t rend = hole < 0 || (uint64_t)hole > size ? size : (uint64_t)hole;
        uint64_t pos = (uint64_t)d;
        ssize_t n = 0;
        if (pos < rend)
            n = pread(fd, buf, (size_t)(rend - pos < CHUNK ? rend - pos : CHUNK), (off_t)pos);
        int err = errno;
        if (enter(h))
            return AR_E_CANCELED;
        if (n < 0) {
            errno = err;
            report_os(h, "cannot read", rel);
            return AR_E_IO;
        }
        if (n == 0)
            break;  /* the file shrank */
        int r = write_at(h, s, pos, buf, (uint32_t)n, rel);
        if (r < 0)
            return r;
        sha256_zeros(hc, pos - hc->len);  /* a hole before the region */
        sha256_update(hc, buf, (size_t)n);
        atomic_fetch_add(&h->bytes, (uint64_t)n);
        off = pos + (uint64_t)n;
        end = off;
    }
    return (int64_t)end;
}

/* In the context: witnesses the file `e` just written to `item` with the
 * SHA-256 of its contents (holes up to its size count as zeros). */
static int witness_file(struct host *h, ar_item *item, struct sha256 *hc, const struct entry *e) {
    uint8_t digest[32];
    sha256_zeros(hc, e->size > hc->len ? e->size - hc->len : 0);
    sha256_final(hc, digest);
    int r = archive_witness_item_add(item, digest, sizeof(digest));
    if (r < 0)
        reportf(h, r, "cannot witness %s", e->rel);
    return r;
}

/* One entry of a backup, on a worker thread (outside the context). */
static void backup_entry(struct host *h, struct entry *e, uint8_t *buf) {
    char *path = join_path(h->root, e->rel);
    int fd = -1;
    char target[4096];
    ssize_t tlen = 0;
    if (e->type == T_FILE) {
        fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            report_os(h, "cannot open", path);
            goto out;
        }
        entry_from_stat(e, &st);
    } else if (e->type == T_LINK) {
        tlen = readlink(path, target, sizeof(target));
        if (tlen < 0) {
            report_os(h, "cannot read link", path);
            goto out;
        }
        e->size = (uint64_t)tlen;
    }

    if (enter(h))
        goto out;
    ar_name name = item_name(e->rel);
    if (!archive_item_name_is_valid(h->ar, &name)) {
        fprintf(stderr, "zepx-backup: skipping %s: not a valid item name\n", path);
        e->type = 0;  /* left out of the manifest */
        free(name.data);
        leave();
        goto out;
    }
    uint32_t mode = AR_ITEM_WRITE | AR_ITEM_CREATE;
    if (h->prev_sid) {
        /* Incremental: an entry whose attributes match its previous version
         * is left as it is (the new slice sees the old version). */
        ar_item_info prev;
        ar_item_info_init(&prev);
        int r = archive_item_query_info(h->ar, &name, h->prev_sid, &prev);
        if (r < 0) {
            reportf(h, r, "cannot query the previous version of %s", e->rel);
            free(name.data);
            leave();
            goto out;
        }
        struct entry old;
        if (r > 0 && prev.type == e->type && decode_uv(&prev.meta, &old)) {
            bool same = old.size == e->size && old.mode == e->mode && old.mtime_s == e->mtime_s &&
                        old.mtime_ns == e->mtime_ns && old.type == e->type;
            if (same) {
                ar_item_info_free(&prev);
                free(name.data);
                leave();
                atomic_fetch_add(&h->unchanged, 1);
                goto out;
            }
            if (old.size > e->size)
                mode |= AR_ITEM_TRUNCATE;
        }
        ar_item_info_free(&prev);
    }

    ar_item *item = NULL;
    struct sha256 hc;
    sha256_init(&hc);
    int r = archive_item_open(h->ar, &name, e->type, mode, &item);
    if (r == AR_E_NOT_SUPPORTED && (mode & AR_ITEM_TRUNCATE)) {
        /* Without truncation the user value's size still tells where the
         * file ends. */
        r = archive_item_open(h->ar, &name, e->type, mode & ~AR_ITEM_TRUNCATE, &item);
    }
    free(name.data);
    if (r < 0) {
        reportf(h, r, "cannot add %s", e->rel);
        leave();
        goto out;
    }
    if (e->type == T_FILE || e->type == T_LINK) {
        ar_stream *s = NULL;
        r = archive_item_get_write_stream(item, 0, &s);
        if (r < 0) {
            reportf(h, r, "cannot write %s", e->rel);
        } else {
            if (e->type == T_LINK) {
                r = write_at(h, s, 0, target, (uint32_t)tlen, e->rel);
            } else {
                /* A file that ends in a hole leaves a shorter stream: the
                 * user value's size tells where it ends. */
                int64_t end = copy_file_data(h, fd, e->size, s, buf, e->rel, &hc);
                if (end < 0)
                    r = (int)end;
                else if ((uint64_t)end != e->size && (r = archive_stream_truncate(s, e->size)) < 0)
                    reportf(h, r, "cannot set the size of %s", e->rel);
            }
            int rc = archive_stream_close(s);
            if (!r && rc < 0) {
                r = rc;
                reportf(h, r, "closing the data of %s failed", e->rel);
            }
        }
    }
    if (r >= 0) {
        uint8_t uv[UV_LEN];
        encode_uv(e, uv);
        r = archive_item_set_user_value(item, uv, UV_LEN);
        if (r < 0)
            reportf(h, r, "cannot set the attributes of %s", e->rel);
    }
    if (r >= 0) {
        r = archive_item_complete(item);
        if (r < 0)
            reportf(h, r, "cannot complete %s", e->rel);
    }
    if (r >= 0 && e->type == T_FILE)
        r = witness_file(h, item, &hc, e);
    int rc = archive_item_close(item);
    if (r >= 0 && rc < 0)
        reportf(h, rc, "closing %s failed", e->rel);
    leave();
    if (r >= 0 && rc >= 0)
        atomic_fetch_add(e->type == T_FILE ? &h->files : e->type == T_DIR ? &h->dirs : &h->links, 1);
out:
    if (fd >= 0)
        close(fd);
    free(path);
}

/* In the context: writes the manifest item of the current slice. */
static int write_manifest(struct host *h) {
    size_t len = strlen(MANIFEST_MAGIC);
    for (size_t i = 0; i < h->ents.n; i++)
        if (h->ents.v[i].type)
            len += strlen(h->ents.v[i].rel) + 2;
    uint8_t *m = xmalloc(len);
    size_t o = strlen(MANIFEST_MAGIC);
    memcpy(m, MANIFEST_MAGIC, o);
    for (size_t i = 0; i < h->ents.n; i++) {
        if (!h->ents.v[i].type)
            continue;
        size_t n = strlen(h->ents.v[i].rel);
        m[o++] = h->ents.v[i].type;
        memcpy(m + o, h->ents.v[i].rel, n + 1);
        o += n + 1;
    }
    ar_name name = {xstrdup(MANIFEST_NAME), (uint32_t)strlen(MANIFEST_NAME)};
    ar_item *item = NULL;
    int r = archive_item_open(h->ar, &name, T_MANIFEST, AR_ITEM_WRITE | AR_ITEM_CREATE | AR_ITEM_TRUNCATE, &item);
    free(name.data);
    if (r < 0) {
        report(h, "cannot add the manifest", r);
        free(m);
        return r;
    }
    ar_stream *s = NULL;
    r = archive_item_get_write_stream(item, 0, &s);
    if (r < 0) {
        report(h, "cannot write the manifest", r);
    } else {
        for (size_t off = 0; off < len && r >= 0; off += CHUNK) {
            uint32_t n = (uint32_t)(len - off < CHUNK ? len - off : CHUNK);
            r = write_at(h, s, off, m + off, n, MANIFEST_NAME);
        }
        int rc = archive_stream_close(s);
        if (r >= 0 && rc < 0) {
            r = rc;
            report(h, "closing the manifest failed", r);
        }
    }
    if (r >= 0) {
        struct entry me = {0};
        me.type = T_MANIFEST;
        me.mode = 0600;
        me.mtime_s = time(NULL);
        me.size = len;
        uint8_t uv[UV_LEN];
        encode_uv(&me, uv);
        r = archive_item_set_user_value(item, uv, UV_LEN);
        if (r >= 0)
            r = archive_item_complete(item);
        if (r < 0)
            report(h, "cannot complete the manifest", r);
    }
    int rc = archive_item_close(item);
    if (r >= 0 && rc < 0) {
        r = rc;
        report(h, "closing the manifest failed", r);
    }
    free(m);
    return r;
}

/* In the context: deletes the items of the previous slice whose entries are
 * not in the walk (h->ents) any more, so that the new slice shows them no
 * longer. */
static int delete_vanished(struct host *h) {
    if (!h->prev_sid)
        return 0;
    struct entries walked = h->ents;
    uint32_t sid = h->sid;
    memset(&h->ents, 0, sizeof(h->ents));
    h->sid = h->prev_sid;
    int r = load_items(h);
    struct entries prev = h->ents;
    h->ents = walked;
    h->sid = sid;
    char **names = xmalloc((walked.n + 1) * sizeof(*names));
    for (size_t i = 0; i < walked.n; i++)
        names[i] = walked.v[i].rel;
    qsort(names, walked.n, sizeof(*names), cmp_str);
    /* Children before their parents. */
    for (size_t i = prev.n; r == 0 && i-- > 0;) {
        const char *rel = prev.v[i].rel;
        if (bsearch(&rel, names, walked.n, sizeof(*names), cmp_str))
            continue;
        ar_name name = item_name(rel);
        int d = archive_item_del(h->ar, &name, 0);
        free(name.data);
        if (d == AR_E_NOT_FOUND)
            continue;
        if (d < 0) {
            reportf(h, d, "cannot delete %s, which vanished", rel);
            r = d;
        } else {
            h->vanished++;
        }
    }
    free(names);
    entries_free(&prev);
    return r;
}

static int mkdir_p(const char *path) {
    char *p = xstrdup(path);
    for (char *s = p + 1; *s; s++) {
        if (*s != '/')
            continue;
        *s = 0;
        if (mkdir(p, 0777) != 0 && errno != EEXIST) {
            free(p);
            return -1;
        }
        *s = '/';
    }
    int r = mkdir(p, 0777) != 0 && errno != EEXIST ? -1 : 0;
    free(p);
    return r;
}

/* In the context: starts a full chain (a full slice) or a differential one
 * (a hidden copy of the newest full slice, then an inc slice of user type
 * diff over it); the library skips a start that would add nothing. Entries
 * are then compared with the version the new slice sees: none in a full
 * slice, the chain's base in a differential one. 0 or < 0 after a message. */
static int start_chain(struct host *h, uint8_t chain) {
    int r = archive_slice_start_chain(h->ar, chain);
    if (r) {
        report(h, chain == AR_SLICE_FULL ? "cannot start a full chain" : "cannot start a differential chain", r);
        return r;
    }
    if (!archive_slice_unfinished(h->ar) && (r = archive_slice_create(h->ar, AR_SLICE_INC)) != 0) {
        report(h, "cannot create a slice", r);
        return r;
    }
    const ar_slice_info *cur = archive_slice_get_current(h->ar);
    if (cur->type == AR_SLICE_FULL)
        h->prev_sid = 0;
    else if (cur->user_type == AR_SLICE_DIFF)
        h->prev_sid = cur->last_full_sid;
    return 0;
}

static int cmd_backup(struct host *h, const char *src, unsigned workers, uint8_t chain) {
    h->root = xstrdup(src);
    size_t other = 0;
    struct stat st;
    if (stat(src, &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "zepx-backup: %s is not a directory\n", src);
        return 1;
    }
    if (mkdir_p(h->ar_dir) != 0) {
        fprintf(stderr, "zepx-backup: cannot create %s: %s\n", h->ar_dir, strerror(errno));
        return 1;
    }
    note_archive_dir(h->ar_dir);
    if (walk(src, "", &h->ents, &other) != 0)
        return 1;
    double t0 = now_s();

    if (enter(h))
        return 1;
    int r = open_archive(h, AR_MODE_APPEND | AR_MODE_CREATE);
    if (!r) {
        const char *type = archive_get_meta(h->ar, AR_META_TYPE);
        if (!type || !type[0]) {
            /* A new archive: deduplicated, at the default compression level. */
            r = archive_set_meta(h->ar, AR_META_TYPE, "zepx-backup");
            if (r)
                report(h, "cannot set the archive's type", r);
            else if ((r = archive_set_dedup(h->ar, true)) != 0)
                report(h, "cannot turn deduplication on", r);
        }
    }
    if (!r) {
        ar_slice_info last;
        memset(&last, 0, sizeof(last));
        r = ar_slice_last(h->ar, &last, 1, 1);
        if (r == 0) {
            h->prev_sid = last.sid;
        } else if (r == AR_E_NOT_FOUND) {
            r = 0;
        } else {
            report(h, "cannot find the newest slice", r);
        }
    }
    if (!r && chain)
        r = start_chain(h, chain);
    else if (!r) {
        r = archive_slice_create(h->ar, h->prev_sid ? AR_SLICE_INC : AR_SLICE_FULL);
        if (r)
            report(h, "cannot create a slice", r);
    }
    const char *kind = "full";
    if (!r) {
        const ar_slice_info *cur = archive_slice_get_current(h->ar);
        h->sid = cur->sid;
        if (cur->type != AR_SLICE_FULL)
            kind = cur->user_type == AR_SLICE_DIFF ? "differential" : "incremental";
    }
    leave();
    if (!r) {
        printf("backup of %s into %s/%s: %s slice %u, %zu entries, %u workers\n", src, h->ar_dir, h->ar_name,
               kind, h->sid, h->ents.n, workers);
        fflush(stdout);
        run_workers(h, workers, backup_entry, "backup");
    }

    if (enter(h))
        return 1;
    if (!r && !atomic_load(&h->failed)) {
        r = delete_vanished(h);
        if (!r)
            r = write_manifest(h);
        if (!r) {
            r = archive_slice_finish(h->ar);
            if (r)
                report(h, "cannot finish the slice", r);
        }
        if (!r) {
            r = archive_commit(h->ar);
            if (r)
                report(h, "commit failed", r);
        }
    }
    if (close_and_leave(h, r, "backup failed; the slice was not finished"))
        return 1;
    double dt = now_s() - t0;
    uint64_t bytes = atomic_load(&h->bytes);
    printf("slice %u done: %zu files, %zu directories, %zu links written, %zu unchanged skipped", h->sid,
           atomic_load(&h->files), atomic_load(&h->dirs), atomic_load(&h->links), atomic_load(&h->unchanged));
    if (h->vanished)
        printf(", %zu vanished deleted", h->vanished);
    if (other)
        printf(", %zu other entries skipped", other);
    printf("\n  %.2f MiB in %.2f s, %.1f MB/s\n", (double)bytes / (1 << 20), dt, dt > 0 ? (double)bytes / 1e6 / dt : 0.0);
    return 0;
}

/* ---- restore ------------------------------------------------------------------ */

/* A read of one chunk of a stream, started and not yet joined. */
struct chunk_read {
    ar_stream_read_ctx ctx;
    uint8_t *buf;
    uint64_t off;
    uint32_t got;
    int state; /* 0 none, 1 started, 2 a hole of `got` bytes */
};

/* In the context: starts the read of the chunk at `off` (none at the end). */
static int chunk_start(struct host *h, ar_stream *s, const struct entry *e, struct chunk_read *c, uint64_t off) {
    c->off = off;
    c->got = 0;
    c->state = 0;
    if (off >= e->size)
        return 0;
    uint32_t want = (uint32_t)(e->size - off < CHUNK ? e->size - off : CHUNK);
    /* Holes are not read: they stay holes in the restored file. */
    int r = ar_stream_read_async(s, off, c->buf, want, 0, &c->ctx, &c->got);
    if (r == AR_E_HOLE) {
        c->state = 2;
        return 0;
    }
    if (r < 0) {
        reportf(h, r, "reading %s at %" PRIu64 " failed", e->rel, off);
        return r;
    }
    c->state = 1;
    return 0;
}

/* On a worker thread: copies stream `s` of entry `e` into `fd`, with the
 * read of the next chunk running while the host writes the last one.
 * 0, or < 0 after a message. */
static int copy_stream_to_file(struct host *h, ar_stream *s, const struct entry *e, int fd, uint8_t *buf,
                               const char *path) {
    struct chunk_read c[2];
    memset(c, 0, sizeof(c));
    c[0].buf = buf;
    c[1].buf = e->size > CHUNK ? xmalloc(CHUNK) : NULL;
    if (enter(h)) {
        free(c[1].buf);
        return AR_E_CANCELED;
    }
    int r = chunk_start(h, s, e, &c[0], 0);
    const bool two = c[1].buf != NULL;
    int cur = 0;
    while (!r && c[cur].state) {
        struct chunk_read *a = &c[cur], *b = &c[!cur];
        if (a->state == 1) {
            r = ar_stream_read_join(&a->ctx, 1);
            if (r < 0) {
                reportf(h, r, "reading %s at %" PRIu64 " failed", e->rel, a->off);
                break;
            }
            if (a->got == 0)
                break; /* the rest lies beyond the stream: a hole */
        }
        const uint64_t next = a->off + a->got;
        if (two && (r = chunk_start(h, s, e, b, next)) != 0)
            break;
        if (a->state == 1) {
            leave();
            for (uint32_t w = 0; w < a->got;) {
                ssize_t n = pwrite(fd, a->buf + w, a->got - w, (off_t)(a->off + w));
                if (n < 0) {
                    report_os(h, "cannot write", path);
                    r = AR_E_IO;
                    break;
                }
                w += (uint32_t)n;
            }
            if (!r)
                atomic_fetch_add(&h->bytes, a->got);
            if (enter(h)) {
                free(c[1].buf); /* a started read can no longer be waited for */
                return AR_E_CANCELED;
            }
            if (r)
                break;
        }
        if (two)
            cur = !cur;
        else
            r = chunk_start(h, s, e, a, next);
    }
    /* Joined and never started reads hold nothing; a started one is
     * waited for and freed. */
    ar_stream_read_cancel(&c[0].ctx);
    ar_stream_read_cancel(&c[1].ctx);
    leave();
    free(c[1].buf);
    return r;
}

/* On a worker thread: closes the stream and the item an entry's worker left
 * open (either may be null). */
static void close_entry(struct host *h, ar_stream *s, ar_item *item) {
    if ((s || item) && enter(h) == 0) {
        if (s)
            (void)archive_stream_close(s);
        if (item)
            (void)archive_item_close(item);
        leave();
    }
}

/* One file or link of a restore, on a worker thread. */
static void restore_entry(struct host *h, struct entry *e, uint8_t *buf) {
    if (e->type != T_FILE && e->type != T_LINK)
        return;
    char *path = join_path(h->root, e->rel);
    int fd = -1;
    ar_item *item = NULL;
    ar_stream *s = NULL;
    if (enter(h))
        goto out;
    int r = query_entry(h, e->rel, &item, e);
    if (!r && e->type == T_LINK) {
        char *target = NULL;
        r = read_item_bytes(h, item, e, e->rel, &target);
        (void)archive_item_close(item);
        item = NULL;
        leave();
        if (!r) {
            if (symlink(target, path) != 0)
                report_os(h, "cannot create link", path);
            else
                atomic_fetch_add(&h->links, 1);
            free(target);
        }
        goto out;
    }
    if (!r) {
        r = archive_item_get_read_stream(item, 0, &s);
        if (r < 0)
            reportf(h, r, "cannot open the data of %s", e->rel);
    }
    leave();
    if (r)
        goto close;
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        report_os(h, "cannot create", path);
        goto close;
    }
    if (copy_stream_to_file(h, s, e, fd, buf, path) != 0)
        goto close;
    if (ftruncate(fd, (off_t)e->size) != 0 || fchmod(fd, e->mode & 07777) != 0) {
        report_os(h, "cannot finish", path);
        goto close;
    }
    struct timespec ts[2] = {{e->mtime_s, e->mtime_ns}, {e->mtime_s, e->mtime_ns}};
    if (futimens(fd, ts) != 0)
        report_os(h, "cannot set the time of", path);
    else
        atomic_fetch_add(&h->files, 1);
close:
    close_entry(h, s, item);
out:
    if (fd >= 0)
        close(fd);
    free(path);
}

static int cmd_restore(struct host *h, const char *dest, uint32_t want) {
    struct stat st;
    if (stat(dest, &st) == 0) {
        DIR *d = S_ISDIR(st.st_mode) ? opendir(dest) : NULL;
        bool empty = d != NULL;
        struct dirent *de;
        while (d && (de = readdir(d)))
            if (strcmp(de->d_name, ".") && strcmp(de->d_name, ".."))
                empty = false;
        if (d)
            closedir(d);
        if (!empty) {
            fprintf(stderr, "zepx-backup: %s must be an empty directory\n", dest);
            return 1;
        }
    } else if (mkdir_p(dest) != 0) {
        fprintf(stderr, "zepx-backup: cannot create %s: %s\n", dest, strerror(errno));
        return 1;
    }
    h->root = xstrdup(dest);
    double t0 = now_s();
    if (enter(h))
        return 1;
    int r = open_slice(h, want);
    leave();
    if (!r) {
        printf("restore of slice %u of %s/%s into %s: %zu entries\n", h->sid, h->ar_dir, h->ar_name, dest,
               h->ents.n);
        fflush(stdout);
        /* Directories first, parents before children (list order). */
        for (size_t i = 0; i < h->ents.n && !atomic_load(&h->failed); i++) {
            struct entry *e = &h->ents.v[i];
            if (e->type != T_DIR)
                continue;
            char *path = join_path(dest, e->rel);
            if (mkdir(path, 0700) != 0)
                report_os(h, "cannot create directory", path);
            else
                atomic_fetch_add(&h->dirs, 1);
            free(path);
        }
        if (!atomic_load(&h->failed))
            run_workers(h, h->workers, restore_entry, "restore");
        /* Directory attributes last, children before parents. */
        for (size_t i = h->ents.n; i-- > 0 && !atomic_load(&h->failed);) {
            struct entry *e = &h->ents.v[i];
            if (e->type != T_DIR)
                continue;
            char *path = join_path(dest, e->rel);
            struct timespec ts[2] = {{e->mtime_s, e->mtime_ns}, {e->mtime_s, e->mtime_ns}};
            if (chmod(path, e->mode & 07777) != 0 || utimensat(AT_FDCWD, path, ts, AT_SYMLINK_NOFOLLOW) != 0)
                report_os(h, "cannot set the attributes of", path);
            free(path);
        }
    }
    if (enter(h) || close_and_leave(h, r, "restore failed"))
        return 1;
    double dt = now_s() - t0;
    uint64_t bytes = atomic_load(&h->bytes);
    printf("restored %zu files, %zu directories, %zu links: %.2f MiB in %.2f s, %.1f MB/s\n", atomic_load(&h->files),
           atomic_load(&h->dirs), atomic_load(&h->links), (double)bytes / (1 << 20), dt,
           dt > 0 ? (double)bytes / 1e6 / dt : 0.0);
    return 0;
}

/* ---- list ---------------------------------------------------------------------- */

static int cmd_list(struct host *h, uint32_t want) {
    if (enter(h))
        return 1;
    int r = open_slice(h, want);
    int rc = close_archive(h);
    leave();
    if (r || rc)
        return 1;
    uint64_t total = 0;
    printf("slice %u of %s/%s:\n", h->sid, h->ar_dir, h->ar_name);
    for (size_t i = 0; i < h->ents.n; i++) {
        const struct entry *e = &h->ents.v[i];
        char when[32] = "?";
        time_t t = (time_t)e->mtime_s;
        struct tm tm;
        if (gmtime_r(&t, &tm))
            strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &tm);
        char c = e->type == T_FILE ? '-' : e->type == T_DIR ? 'd' : e->type == T_LINK ? 'l' : '?';
        printf("%c %04o %12" PRIu64 " %s /%s\n", c, e->mode & 07777, e->size, when, e->rel);
        if (e->type == T_FILE)
            total += e->size;
    }
    printf("%zu entries, %" PRIu64 " bytes of file data\n", h->ents.n, total);
    return 0;
}

/* ---- verify -------------------------------------------------------------------- */

static void difference(struct host *h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void difference(struct host *h, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    pthread_mutex_lock(&h->lock);
    printf("  differs: ");
    vprintf(fmt, ap);
    printf("\n");
    pthread_mutex_unlock(&h->lock);
    va_end(ap);
    atomic_fetch_add(&h->differences, 1);
}

/* The host's record of sealed witness roots: ARCHIVE.roots beside the
 * archive's volumes. */
static char *roots_path(const struct host *h) {
    char *name = xmalloc(strlen(h->ar_name) + 7);
    sprintf(name, "%s.roots", h->ar_name);
    char *path = join_path(h->ar_dir, name);
    free(name);
    return path;
}

static void hex32(const uint8_t v[32], char out[65]) {
    for (int i = 0; i < 32; i++)
        sprintf(out + 2 * i, "%02x", v[i]);
}

/* Outside the context: appends a root to the record. */
static int append_root(struct host *h, const uint8_t root[32]) {
    char *path = roots_path(h), line[66];
    hex32(root, line);
    strcat(line, "\n");
    FILE *f = fopen(path, "a");
    int r = f && fputs(line, f) >= 0 && fflush(f) == 0 && fsync(fileno(f)) == 0 ? 0 : -1;
    if (r)
        report_os(h, "cannot record the witness root in", path);
    if (f)
        fclose(f);
    free(path);
    return r;
}

/* Outside the context: loads the recorded roots into h->roots. */
static int load_roots(struct host *h) {
    char *path = roots_path(h);
    FILE *f = fopen(path, "r");
    free(path);
    if (!f)
        return 0;  /* nothing sealed yet */
    char line[128];
    while (fgets(line, sizeof(line), f)) {
        uint8_t v[32];
        size_t i = 0;
        for (; i < 32; i++) {
            unsigned x;
            if (sscanf(line + 2 * i, "%2x", &x) != 1)
                break;
            v[i] = (uint8_t)x;
        }
        if (i != 32)
            continue;
        h->roots = xrealloc(h->roots, (h->nroots + 1) * sizeof(*h->roots));
        memcpy(h->roots[h->nroots++], v, 32);
    }
    fclose(f);
    return 0;
}

/* In the context: seals the archive's open witness tree, if it holds
 * items, after recording its root. */
static int seal_witness_tree(struct host *h) {
    int r = open_archive(h, AR_MODE_APPEND);
    if (r)
        return r;
    uint8_t root[32];
    r = archive_witness_tree_root(h->ar, root, sizeof(root));
    if (r == AR_E_NOT_FOUND) {
        r = 0;  /* nothing witnessed since the last seal */
    } else if (r < 0) {
        report(h, "cannot read the witness tree's root", r);
    } else {
        leave();
        r = append_root(h, root);
        if (enter(h))
            return AR_E_CANCELED;
        static const char info[] = "zepx-backup verify";
        if (!r && (r = archive_witness_tree_complete(h->ar, 1, info, sizeof(info) - 1)) < 0)
            report(h, "cannot seal the witness tree", r);
        if (!r && (r = archive_commit(h->ar)) < 0)
            report(h, "commit failed", r);
        if (!r) {
            char hex[65];
            hex32(root, hex);
            printf("witness: sealed a tree with root %s\n", hex);
        }
    }
    int rc = close_archive(h);
    return r ? r : rc;
}

/* In the context: the proof of the file in `item`, whose contents hash to
 * `digest`, checked with the host's own SHA-256 against the recorded roots. */
static void check_proof(struct host *h, ar_item *item, const uint8_t digest[32], const char *rel) {
    lsm_witness_proof *p = NULL;
    int r = archive_witness_proof_query(h->ar, archive_item_get_info(item), &p);
    if (r < 0) {
        difference(h, "/%s: no witness proof (%s, %d)", rel, ar_strerror(r), r);
        return;
    }
    bool ok = p->hash_alg == AR_WITNESS_HASH_SHA256 && p->hash_size == 32 && p->depth > 0 &&
              memcmp(p->item_hash, digest, 32) == 0;
    uint8_t acc[32];
    memcpy(acc, digest, 32);
    for (uint32_t i = 0; ok && i < p->depth; i++) {
        const uint8_t *a = acc, *b = p->path[i];
        if (memcmp(a, b, 32) > 0) {
            const uint8_t *t = a;
            a = b;
            b = t;
        }
        uint8_t next[32];
        sha256_of(a, 32, b, 32, next);
        memcpy(acc, next, 32);
    }
    bool recorded = false;
    for (size_t i = 0; i < h->nroots && !recorded; i++)
        recorded = memcmp(acc, h->roots[i], 32) == 0;
    ok = ok && recorded && memcmp(acc, p->root_hash, 32) == 0;
    archive_witness_proof_free(p);
    if (ok)
        atomic_fetch_add(&h->proofs, 1);
    else
        difference(h, "/%s: its witness proof does not lead to a recorded root", rel);
}

/* Source entry `e` (its attributes from lstat) against the archive's
 * version of it; on a worker thread. */
static void verify_entry(struct host *h, struct entry *e, uint8_t *buf) {
    char *path = join_path(h->root, e->rel);
    uint8_t *fbuf = NULL;
    int fd = -1;
    ar_item *item = NULL;
    ar_stream *s = NULL;
    struct entry a = *e;
    if (enter(h))
        goto out;
    int r = query_entry(h, e->rel, &item, &a);
    leave();
    if (r)
        goto out;
    if (a.type != e->type) {
        difference(h, "/%s: type %u in the source, %u in the archive", e->rel, e->type, a.type);
        goto close;
    }
    if (e->type != T_DIR && a.size != e->size) {
        difference(h, "/%s: size %" PRIu64 " in the source, %" PRIu64 " in the archive", e->rel, e->size, a.size);
        goto close;
    }
    if (e->type != T_LINK && a.mode != e->mode)
        difference(h, "/%s: mode %04o in the source, %04o in the archive", e->rel, e->mode, a.mode);
    if (e->type == T_LINK) {
        char target[4096];
        ssize_t n = readlink(path, target, sizeof(target));
        if (n < 0) {
            report_os(h, "cannot read link", path);
            goto close;
        }
        char *stored = NULL;
        if (enter(h))
            goto close;
        r = read_item_bytes(h, item, &a, e->rel, &stored);
        leave();
        if (r)
            goto close;
        if ((size_t)n != a.size || memcmp(target, stored, (size_t)n) != 0)
            difference(h, "/%s: link target \"%.*s\" in the source, \"%s\" in the archive", e->rel, (int)n, target,
                       stored);
        free(stored);
        goto close;
    }
    if (e->type != T_FILE)
        goto close;
    fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        report_os(h, "cannot open", path);
        goto close;
    }
    fbuf = xmalloc(CHUNK);
    if (enter(h))
        goto close;
    r = archive_item_get_read_stream(item, 0, &s);
    if (r < 0)
        reportf(h, r, "cannot open the data of %s", e->rel);
    leave();
    if (r < 0)
        goto close;
    struct sha256 hc;
    sha256_init(&hc);
    for (uint64_t off = 0; off < e->size;) {
        uint32_t n = (uint32_t)(e->size - off < CHUNK ? e->size - off : CHUNK);
        ssize_t got = pread(fd, fbuf, n, (off_t)off);
        if (got < 0) {
            report_os(h, "cannot read", path);
            goto close;
        }
        if ((uint32_t)got < n) {
            difference(h, "/%s: the source file shrank while it was compared", e->rel);
            goto close;
        }
        if (enter(h))
            goto close;
        r = read_stream_full(h, s, off, buf, n, e->rel);
        leave();
        if (r)
            goto close;
        if (memcmp(fbuf, buf, n) != 0) {
            uint32_t i = 0;
            while (fbuf[i] == buf[i])
                i++;
            difference(h, "/%s: content differs at byte %" PRIu64, e->rel, off + i);
            goto close;
        }
        sha256_update(&hc, buf, n);
        atomic_fetch_add(&h->bytes, n);
        off += n;
    }
    uint8_t digest[32];
    sha256_final(&hc, digest);
    if (enter(h))
        goto close;
    check_proof(h, item, digest, e->rel);
    leave();
    atomic_fetch_add(&h->files, 1);
close:
    close_entry(h, s, item);
out:
    if (fd >= 0)
        close(fd);
    free(fbuf);
    free(path);
}

static int cmd_verify(struct host *h, const char *src, uint32_t want) {
    h->root = xstrdup(src);
    struct entries source = {0};
    size_t other = 0;
    note_archive_dir(h->ar_dir);
    if (walk(src, "", &source, &other) != 0)
        return 1;
    if (enter(h))
        return 1;
    int r = seal_witness_tree(h);
    leave();
    if (!r)
        r = load_roots(h);
    if (enter(h))
        return 1;
    if (!r)
        r = open_slice(h, want);
    leave();
    if (!r) {
        printf("verify of %s against slice %u of %s/%s\n", src, h->sid, h->ar_dir, h->ar_name);
        if (source.n)
            qsort(source.v, source.n, sizeof(*source.v), cmp_entry);
        if (h->ents.n)
            qsort(h->ents.v, h->ents.n, sizeof(*h->ents.v), cmp_entry);
        /* Entries in both go to the workers; the rest are differences. */
        struct entries both = {0};
        size_t i = 0, j = 0;
        while (i < source.n || j < h->ents.n) {
            int c = i == source.n ? 1 : j == h->ents.n ? -1 : strcmp(source.v[i].rel, h->ents.v[j].rel);
            if (c < 0) {
                difference(h, "/%s: only in the source", source.v[i++].rel);
            } else if (c > 0) {
                difference(h, "/%s: only in the archive", h->ents.v[j++].rel);
            } else {
                struct entry e = source.v[i++];
                e.rel = xstrdup(e.rel);
                entries_add(&both, &e);
                j++;
            }
        }
        entries_free(&h->ents);
        h->ents = both;
        run_workers(h, h->workers, verify_entry, "verify");
    }
    entries_free(&source);
    if (enter(h) || close_and_leave(h, r, "verify failed"))
        return 1;
    int d = atomic_load(&h->differences);
    if (d) {
        printf("%d difference%s\n", d, d == 1 ? "" : "s");
        return 1;
    }
    printf("equal: %zu entries, %zu files compared, %.2f MiB\n", h->ents.n, atomic_load(&h->files),
           (double)atomic_load(&h->bytes) / (1 << 20));
    printf("witness: %zu proofs checked against %zu recorded roots\n", atomic_load(&h->proofs), h->nroots);
    return 0;
}

/* ---- changes ------------------------------------------------------------------- */

/* In the context: stream 0 of `path` as of slice `sid`; *item and *s stay
 * NULL when the slice does not show it. 0 or < 0 after a message. */
static int open_version(struct host *h, const char *path, uint32_t sid, ar_item **item, ar_stream **s) {
    ar_name name = path[0] == '/' ? (ar_name){xstrdup(path), (uint32_t)strlen(path)} : item_name(path);
    *item = NULL;
    *s = NULL;
    int r = archive_item_query(h->ar, &name, sid, item);
    free(name.data);
    if (r == AR_E_NOT_FOUND || r == 0) {
        *item = NULL;
        return 0;
    }
    if (r < 0) {
        reportf(h, r, "cannot query %s in slice %u", path, sid);
        return r;
    }
    r = archive_item_get_read_stream(*item, 0, s);
    if (r == AR_E_NOT_FOUND)
        return 0;
    if (r < 0)
        reportf(h, r, "cannot read %s in slice %u", path, sid);
    return r < 0 ? r : 0;
}

static int cmd_changes(struct host *h, const char *path, uint32_t a, uint32_t b) {
    if (enter(h))
        return 1;
    ar_item *ia = NULL, *ib = NULL;
    ar_stream *sa = NULL, *sb = NULL;
    int r = open_archive(h, AR_MODE_READONLY);
    if (!r)
        r = pick_slice(h, a);
    if (!r)
        r = pick_slice(h, b);
    if (!r)
        r = open_version(h, path, a, &ia, &sa);
    if (!r)
        r = open_version(h, path, b, &ib, &sb);
    if (!r && !sa && !sb) {
        fprintf(stderr, "zepx-backup: %s is in neither slice %u nor slice %u\n", path, a, b);
        r = AR_E_NOT_FOUND;
    }
    if (!r) {
        printf("changes of %s from slice %u to slice %u:\n", path, a, b);
        uint64_t za = sa ? archive_stream_get_size(sa) : 0, zb = sb ? archive_stream_get_size(sb) : 0;
        if (!sa || !sb)
            printf("  not in slice %u\n", sa ? b : a);
        else if (za != zb)
            printf("  size %" PRIu64 " -> %" PRIu64 "\n", za, zb);
        ar_stream_change e[256];
        uint64_t size = za > zb ? za : zb, off = 0, ranges = 0, bytes = 0;
        while (off < size) {
            int n = archive_stream_get_changes(sa ? sa : sb, sa ? sb : NULL, off, size - off, e, 256);
            if (n < 0) {
                reportf(h, n, "cannot compare %s", path);
                r = n;
                break;
            }
            for (int i = 0; i < n; i++)
                printf("  %" PRIu64 "-%" PRIu64 " (%u bytes)\n", e[i].offset, e[i].offset + e[i].len, e[i].len);
            ranges += (uint64_t)n;
            for (int i = 0; i < n; i++)
                bytes += e[i].len;
            if (n < 256)
                break;
            off = e[n - 1].offset + e[n - 1].len;
        }
        if (!r)
            printf("%" PRIu64 " ranges, %" PRIu64 " bytes differ\n", ranges, bytes);
    }
    if (sa)
        (void)archive_stream_close(sa);
    if (sb)
        (void)archive_stream_close(sb);
    if (ia)
        (void)archive_item_close(ia);
    if (ib)
        (void)archive_item_close(ib);
    return close_and_leave(h, r, "changes failed");
}

/* ---- main ---------------------------------------------------------------------- */

static int usage(void) {
    fprintf(stderr,
            "usage: zepx-backup backup SRC ARCHIVE [--workers N] [--chain full|diff]\n"
            "       zepx-backup restore ARCHIVE DEST [--slice N] [--workers N]\n"
            "       zepx-backup list ARCHIVE [--slice N]\n"
            "       zepx-backup verify SRC ARCHIVE [--slice N] [--workers N]\n"
            "       zepx-backup changes ARCHIVE PATH SLICE_A SLICE_B\n"
            "ARCHIVE is DIR/NAME: the directory of the archive and its name.\n"
            "Every command takes --password-file F (or the password in ZEPX_PASSWORD): a new\n"
            "archive is encrypted with AES-256-GCM, an encrypted one opens with it.\n");
    return 2;
}

static bool parse_u32(const char *s, uint32_t lo, uint32_t hi, uint32_t *out) {
    char *end = NULL;
    errno = 0;
    unsigned long v = strtoul(s, &end, 10);
    if (errno || !end || *end || end == s || v < lo || v > hi)
        return false;
    *out = (uint32_t)v;
    return true;
}

int main(int argc, char **argv) {
    if (argc < 3)
        return usage();
    const char *cmd = argv[1];
    const char *pos[4] = {NULL, NULL, NULL, NULL};
    int npos = 0;
    uint32_t workers = 0, slice = 0;
    uint8_t chain = 0;
    bool have_workers = false, have_slice = false;
    const char *password_file = NULL;
    for (int i = 2; i < argc; i++) {
        if (!strcmp(argv[i], "--password-file") && i + 1 < argc) {
            password_file = argv[++i];
            continue;
        }
        if (!strcmp(argv[i], "--workers") && i + 1 < argc) {
            if (!parse_u32(argv[++i], 1, 64, &workers)) {
                fprintf(stderr, "zepx-backup: --workers takes a number from 1 to 64\n");
                return 2;
            }
            have_workers = true;
        } else if (!strcmp(argv[i], "--slice") && i + 1 < argc) {
            if (!parse_u32(argv[++i], 1, 0xFFFFFFFEu, &slice)) {
                fprintf(stderr, "zepx-backup: --slice takes a slice id (1 or more)\n");
                return 2;
            }
            have_slice = true;
        } else if (!strcmp(argv[i], "--chain") && i + 1 < argc) {
            i++;
            chain = !strcmp(argv[i], "full") ? AR_SLICE_FULL : !strcmp(argv[i], "diff") ? AR_SLICE_DIFF : 0;
            if (!chain) {
                fprintf(stderr, "zepx-backup: --chain takes full or diff\n");
                return 2;
            }
        } else if (npos < 4 && argv[i][0] != '-') {
            pos[npos++] = argv[i];
        } else {
            return usage();
        }
    }
    bool is_backup = !strcmp(cmd, "backup"), is_restore = !strcmp(cmd, "restore");
    bool is_list = !strcmp(cmd, "list"), is_verify = !strcmp(cmd, "verify");
    bool is_changes = !strcmp(cmd, "changes");
    if (!is_backup && !is_restore && !is_list && !is_verify && !is_changes)
        return usage();
    if (npos != (is_list ? 1 : is_changes ? 4 : 2) || (have_workers && (is_list || is_changes)) ||
        (have_slice && (is_backup || is_changes)) || (chain && !is_backup))
        return usage();
    uint32_t slice_a = 0, slice_b = 0;
    if (is_changes && (!parse_u32(pos[2], 1, 0xFFFFFFFEu, &slice_a) || !parse_u32(pos[3], 1, 0xFFFFFFFEu, &slice_b))) {
        fprintf(stderr, "zepx-backup: SLICE_A and SLICE_B are slice ids (1 or more)\n");
        return 2;
    }

    struct host h;
    memset(&h, 0, sizeof(h));
    /* Measured defaults: two writers keep the runtime's loop busy (more
     * wait for it); reads gain from a few more. */
    h.workers = have_workers ? workers : is_backup ? 2 : 4;
    pthread_mutex_init(&h.lock, NULL);
    pthread_cond_init(&h.cond, NULL);
    h.password = read_password(password_file);
    const char *archive_arg = is_backup || is_verify ? pos[1] : pos[0];
    if (split_archive_arg(&h, archive_arg) != 0)
        return 2;

    /* Library log lines: warnings and errors unless ZEPX_LOG_LEVEL says
     * otherwise (0 errors .. 9 everything). */
    const char *level = getenv("ZEPX_LOG_LEVEL");
    evl_log_set_level(level && *level ? atoi(level) : 1);

    h.loop = evl_loop_create("zepx-backup");
    if (!h.loop) {
        fprintf(stderr, "zepx-backup: cannot start a runtime loop\n");
        return 1;
    }
    h.ctx = evl_context_alloc(h.loop);

    int rc;
    if (is_backup)
        rc = cmd_backup(&h, pos[0], h.workers, chain);
    else if (is_restore)
        rc = cmd_restore(&h, pos[1], slice);
    else if (is_list)
        rc = cmd_list(&h, slice);
    else if (is_changes)
        rc = cmd_changes(&h, pos[1], slice_a, slice_b);
    else
        rc = cmd_verify(&h, pos[0], slice);

    evl_context_put(h.ctx);
    evl_loop_destroy(h.loop);
    entries_free(&h.ents);
    free_password(h.password);
    free(h.root);
    free(h.ar_dir);
    free(h.ar_name);
    free(h.roots);
    pthread_cond_destroy(&h.cond);
    pthread_mutex_destroy(&h.lock);
    return rc;
}
