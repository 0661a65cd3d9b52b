/*
 * Creates a uniquely named scratch directory with mkdtemp and deletes it with all its contents on
 * destruction, after giving the owner full access to nested directories so that removal can get
 * through them.
 */
#include "test_support/temp_dir.hpp"

#include <stdlib.h>

#include <string>
#include <system_error>

namespace test_support {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vekhost-test-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX inside the buffer itself, so pattern then holds the
    // created path.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only directories behind; make them writable before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Symbolic links are skipped so that permissions, which follows links, never changes a
        // target outside the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    // Errors go into ec and are ignored, so the destructor never throws.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace test_support
