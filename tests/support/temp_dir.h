// A fresh directory under the process's temporary directory, removed with
// everything in it by remove() or the destructor.
#pragma once

#include "runtime/evl_misc.h"

#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

class temp_dir {
public:
    temp_dir() = default;
    // Creates the directory at once; path() is empty when that failed.
    explicit temp_dir(const std::string &prefix) { create(prefix); }
    ~temp_dir() { remove(); }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    // Creates "<temporary directory>/<prefix>XXXXXX" (after removing the
    // one made before) and returns its path, empty when mkdtemp fails.
    const std::string &create(const std::string &prefix) {
        remove();
        std::string tmpl = evl_get_temp_dir() + "/" + prefix + "XXXXXX";
        if (mkdtemp(tmpl.data()))
            path_ = tmpl;
        return path_;
    }

    void remove() {
        if (path_.empty())
            return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        path_.clear();
    }

    const std::string &path() const { return path_; }
    // The path of `rel` inside the directory.
    std::string at(const std::string &rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};
