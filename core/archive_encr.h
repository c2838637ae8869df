// What the archive core calls in the encryption layer: the page encryption
// callbacks of the index trees, the write gate's key check, the commit's
// key-record check and the release of the encryption state. The encryption
// layer implements them (crypto/archive_encr.cpp); core reaches it only
// through this header.
//
// Threads: coroutines of the archive's runtime context.
#pragma once

struct archive;

// Installs the page decrypt callback on every map but the key map and the
// encrypt callback on the name and hard-link maps, and sets their flag
// LSM_FLAG_ENCR_C0 from the archive feature AR_FEATURE_ENCR_MEM_LEVEL.
// Nothing without an algorithm.
void archive_encr_install_lsm_crypt(archive *ar);

// The write gate's key check: 0 without an algorithm; else the current key
// (index = number of keys) must be had (archive_encr_get_key): its error,
// e.g. -5014 when no password or private key can open it. Suspends.
[[nodiscard]] int archive_encr_check_write(archive *ar);

// The commit's check: 0 without an algorithm or when the key map holds a
// record; else "ar#%u: can't commit encrypted archive: no password or public
// key holds its key" and -5099 (the key would be lost). Suspends.
[[nodiscard]] int archive_encr_check_commit(archive *ar);

// Forgets the kept credentials, frees every cached key and the state;
// called when the archive is freed.
void archive_encr_fini(archive *ar);
