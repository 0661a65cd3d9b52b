// The file-system service through the daemon: arguments, host description, listing and
// attributes, changes to the tree, temporary directories and charset detection. Streamed reads and
// writes are in fs_api_streams_test.cpp.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "fs_support.hpp"
#include "support/server_process.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using e2e::os_error;
using e2e::path_json;

namespace {

// Fixture giving each test its own daemon and RPC session. Members are destroyed in reverse order,
// so the session and the server go before tmp_ and dir_, the two temporary directories.
class FsApi : public ::testing::Test {
protected:
    // Trace logging for the fs_api target is what expect_logged waits for. TMPDIR points at tmp_
    // so that the temporary directories the daemon makes land where the tests can inspect them.
    // The session connects to the port the started server reports.
    void SetUp() override {
        server_ = e2e::ServerProcess::start(
            {.log_level = "apis::fs_api=trace", .env = {{"TMPDIR", tmp_.path().string()}}});
        session_ = std::make_unique<e2e::RpcClient>(e2e::WsClient::connect(server_->port()));
    }

    // Returns the call's result object; the tests compare it against objects whose "type" is
    // "success" or "failure".
    json::value invoke(std::string const& method, json::object args) {
        return e2e::fs_result(*session_, method, std::move(args));
    }
    // The "error" of a failed RpcResult.
    json::value io_error(std::string const& method, json::object args) {
        // A wrong type is only recorded, because EXPECT does not stop the test. A result without
        // "error" yields a null value instead of letting at() throw, so the comparison that
        // follows fails visibly.
        auto result = invoke(method, std::move(args));
        EXPECT_EQ(result.at("type"), "failure") << result;
        return result.as_object().if_contains("error") ? result.at("error") : json::value{};
    }
    // The whole result must match, not just its type. The default empty object is the value of
    // calls that return nothing, such as setExecutable.
    void expect_success(std::string const& method, json::object args,
                        json::value const& value = json::object{}) {
        auto result = invoke(method, std::move(args));
        EXPECT_EQ(result, (json::object{{"type", "success"}, {"value", value}}));
    }
    // The line must appear on the daemon's stdout, after the level and target prefix and followed
    // by a newline. On failure everything captured so far is printed.
    void expect_logged(std::string const& line) {
        EXPECT_TRUE(server_->wait_for_stdout("TRACE apis::fs_api] " + line + "\n"))
            << server_->stdout_text();
    }

    // Each test builds its own subtree under dir_.
    test_support::TempDir dir_;  // what the tests work on
    test_support::TempDir tmp_;  // the daemon's TMPDIR
    std::unique_ptr<e2e::ServerProcess> server_;
    std::unique_ptr<e2e::RpcClient> session_;
};

// Builds the expected "error" object: the error kind plus its message, for example "FileNotFound"
// with os_error(ENOENT) + ", path: /x".
json::value io_error_value(std::string_view type, std::string message) {
    return json::object{{"type", type}, {"message", message}};
}

// These calls fail at the request level (reply.failure), not as a failure RpcResult. The cases
// are: a method name in the wrong case, a missing boolean read as null, a bare string where a path
// object is needed, a lower-case open mode, and an expectedHash whose fourth byte is a space (byte
// 32 at offset 3).
TEST_F(FsApi, BadArgumentsFailTheCall) {
    auto const path = path_json(dir_.path());
    struct Case {
        std::string method;
        json::object args;
        std::string error;
    };
    Case const cases[] = {
        {"getgreeting", {}, "Service zelko.api.FsApi has not method getgreeting"},
        {"listDirectory", {{"path", path}}, "invalid type: null, expected a boolean"},
        {"fileAttributes",
         {{"path", "/tmp"}, {"followSymlinks", true}},
         R"(invalid type: string "/tmp", expected struct ProtocolPath)"},
        {"moveFile",
         {{"source", path}, {"target", path}, {"openMode", "create"}},
         "unknown variant `create`, expected one of `Create`, `Existing`, `New`"},
        {"writeFile",
         {{"path", path},
          {"byteStream", "bytes"},
          {"expectedHash", "not base64!"},
          {"openMode", "Create"},
          {"completion", "done"}},
         "Invalid byte 32, offset 3."},
    };
    // SCOPED_TRACE labels any failure with the method of the case.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.method);
        // The raw invoke is used because fs_result would not expose the request error text.
        auto reply = session_->invoke(e2e::kFsApi, c.method, c.args);
        EXPECT_TRUE(reply.failure);
        EXPECT_EQ(reply.request_error(), c.error);
    }
    // The same method with every argument (and one more) is fine.
    auto listing = invoke("listDirectory", {{"path", path}, {"withAttrs", false}, {"x", 1}});
    EXPECT_EQ(listing, (json::object{{"type", "success"}, {"value", json::array{}}}));
}

TEST_F(FsApi, GreetingDescribesTheHost) {
    // The buffer is zero-filled and one byte longer than HOST_NAME_MAX, so the name ends in a NUL.
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(host, sizeof host), 0);
    // The expected greeting is a case-sensitive Linux host with a single root, "/".
    EXPECT_EQ(invoke("getGreeting", {}), (json::object{{"vekId", "e2e"},
                                                       {"hostName", host},
                                                       {"caseSensitivity", true},
                                                       {"os", "linux"},
                                                       {"roots", json::array{{{"type", "/"}}}}}));
    expect_logged("FsApi#get_greeting");
}

// This test has no fixture because each case needs a daemon started with its own HOME. A non-empty
// HOME is returned as it is, even the nonexistent "/home/u". An empty HOME falls back to the
// password-database directory of the real uid.
TEST(FsApiHome, UserHomeIsHomeOrElseTheUserDatabaseEntry) {
    struct passwd const* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    struct Case {
        std::string home;
        fs::path expected;
    };
    Case const cases[] = {{"/home/u", "/home/u"}, {"", entry->pw_dir}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.home);
        auto server = e2e::ServerProcess::start({.env = {{"HOME", c.home}}});
        e2e::RpcClient session{e2e::WsClient::connect(server->port())};
        EXPECT_EQ(e2e::fs_result(session, "userHome", {}), path_json(c.expected));
    }
}

TEST_F(FsApi, ListingAndAttributesDescribeEntriesAsTheyAre) {
    // One entry of each kind: a read-only file (0444), a dot-file, a directory, a symlink to that
    // directory and a FIFO.
    auto const root = dir_ / "list";
    fs::create_directories(root / "sub");
    e2e::write_file(root / "a.txt", "hello");
    ::chmod((root / "a.txt").c_str(), 0444);
    e2e::write_file(root / ".hidden", "");
    fs::create_directory_symlink("sub", root / "link");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);

    // Only true flags are passed in, so the expected objects show that the daemon leaves out false
    // flags. lastModified is in milliseconds and truncated rather than rounded: tv_sec 5 and
    // tv_nsec 2,999,999 give 5000 + 2 = 5002.
    auto attrs = [](fs::path const& p, json::object flags) {
        auto const st = e2e::status_of(p);
        flags["caseSensitivity"] = true;
        flags["length"] = static_cast<std::uint64_t>(st.st_size);
        flags["lastModified"] = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                                static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
        return flags;
    };
    // The symlink "link" gets no isDirectory at the top level, so listing does not follow links.
    std::map<std::string, json::value> const expected = {
        {"a.txt", json::object{{"name", "a.txt"},
                               {"attributes", attrs(root / "a.txt", {{"isReadonly", true}})}}},
        {".hidden", json::object{{"name", ".hidden"},
                                 {"attributes", attrs(root / ".hidden", {{"isHidden", true}})}}},
        {"sub", json::object{{"name", "sub"},
                             {"isDirectory", true},
                             {"attributes", attrs(root / "sub", {{"isDirectory", true}})}}},
        {"link", json::object{{"name", "link"},
                              {"attributes", attrs(root / "link", {{"isSymlink", true}})}}},
        {"fifo", json::object{{"name", "fifo"},
                              {"attributes", attrs(root / "fifo", {{"isSpecial", true}})}}},
    };
    auto listing = invoke("listDirectory", {{"path", path_json(root)}, {"withAttrs", true}});
    ASSERT_EQ(listing.at("type"), "success") << listing;
    // Directory order is not fixed, so entries are keyed by name. Map equality then also catches
    // missing or extra entries, including "." and "..".
    std::map<std::string, json::value> seen;
    for (auto const& entry : listing.at("value").as_array()) {
        seen[std::string{entry.at("name").as_string()}] = entry;
    }
    EXPECT_EQ(seen, expected);
    expect_logged("FsApi#list_directory(" + root.string() + ")");

    // The withAttrs false listing of the empty "sub" is checked only for its value.
    auto plain = invoke("listDirectory", {{"path", path_json(root / "sub")}, {"withAttrs", false}});
    EXPECT_EQ(plain.at("value"), json::array{});

    // A link is followed or not; a missing path and a listed file are errors of their kind.
    expect_success("fileAttributes", {{"path", path_json(root / "link")}, {"followSymlinks", true}},
                   attrs(root / "sub", {{"isDirectory", true}}));
    expect_success("fileAttributes",
                   {{"path", path_json(root / "link")}, {"followSymlinks", false}},
                   attrs(root / "link", {{"isSymlink", true}}));
    expect_logged("FsApi#file_attributes(" + (root / "link").string() + ")");
    // Both errors carry the errno text plus ", path: ". A missing path maps to FileNotFound, while
    // ENOTDIR from listing a file maps to "Other".
    EXPECT_EQ(
        io_error("fileAttributes", {{"path", path_json(root / "gone")}, {"followSymlinks", true}}),
        io_error_value("FileNotFound", os_error(ENOENT) + ", path: " + (root / "gone").string()));
    EXPECT_EQ(
        io_error("listDirectory", {{"path", path_json(root / "a.txt")}, {"withAttrs", false}}),
        io_error_value("Other", os_error(ENOTDIR) + ", path: " + (root / "a.txt").string()));
}

TEST_F(FsApi, PathsResolveAndCompare) {
    auto const root = dir_ / "paths";
    fs::create_directories(root / "x");
    e2e::write_file(root / "f", "same");
    // "hard" shares f's inode, "copy" only shares its contents, and x/l points to a "b" that does
    // not exist.
    fs::create_hard_link(root / "f", root / "hard");
    e2e::write_file(root / "copy", "same");
    fs::create_symlink("../b", root / "x" / "l");

    // The result must equal fs::canonical of the path, with ".." resolved, while the log shows the
    // path as sent.
    expect_success("canonicalize", {{"path", path_json(root / "x" / ".." / "hard")}},
                   path_json(fs::canonical(root / "hard")));
    expect_logged("FsApi#canonicalize(" + (root / "x" / ".." / "hard").string() + ")");
    // readSymlink joins the raw target onto the link's parent without normalising it: components
    // of x, then "..", then "b". The target need not exist.
    auto link_target = path_json(root / "x");
    link_target.at("components").as_array().emplace_back("..");
    link_target.at("components").as_array().emplace_back("b");
    expect_success("readSymlink", {{"path", path_json(root / "x" / "l")}}, link_target);
    // readlink on a regular file gives EINVAL, reported as "Other".
    EXPECT_EQ(io_error("readSymlink", {{"path", path_json(root / "f")}}),
              io_error_value("Other", os_error(EINVAL) + ", path: " + (root / "f").string()));

    // sameFile compares identity, not contents: the hard link is the same file, the equal-content
    // copy is not.
    expect_success("sameFile",
                   {{"source", path_json(root / "f")}, {"target", path_json(root / "hard")}}, true);
    expect_success("sameFile",
                   {{"source", path_json(root / "f")}, {"target", path_json(root / "copy")}},
                   false);
    // For two-path calls the message names both paths, source first.
    EXPECT_EQ(
        io_error("sameFile",
                 {{"source", path_json(root / "f")}, {"target", path_json(root / "none")}}),
        io_error_value("FileNotFound", os_error(ENOENT) + ", source: " + (root / "f").string() +
                                           ", target: " + (root / "none").string()));
}

TEST_F(FsApi, SetExecutableChangesTheModeBits) {
    auto const file = dir_ / "tool";
    e2e::write_file(file, "#!/bin/sh\n");
    // The mode includes the setuid bit. Clearing executable removes the x bits and the setuid bit
    // (04755 becomes 0644). Setting executable again gives 0755 without restoring setuid.
    ASSERT_EQ(::chmod(file.c_str(), 04755), 0);
    expect_success("setExecutable", {{"path", path_json(file)}, {"executable", false}});
    EXPECT_EQ(e2e::status_of(file).st_mode & 07777, 0644u);
    expect_success("setExecutable", {{"path", path_json(file)}, {"executable", true}});
    EXPECT_EQ(e2e::status_of(file).st_mode & 07777, 0755u);

    // Builds the components as the log prints them. relative_path drops the leading "/" and each
    // part is quoted and joined with ", ", so /t/tool gives "t", "tool".
    std::string components;
    for (auto const& part : file.relative_path()) {
        components += (components.empty() ? "\"" : ", \"") + part.string() + "\"";
    }
    expect_logged("FsApi#set_executable ProtocolPath { root: Unix, components: [" + components +
                  "] } true");

    // procfs refuses mode changes even to the superuser.
    auto const status = "/proc/" + std::to_string(server_->pid()) + "/status";
    EXPECT_EQ(io_error("setExecutable", {{"path", path_json(status)}, {"executable", true}}),
              io_error_value("PermissionDenied", os_error(EPERM) + ", path: " + status));
}

TEST_F(FsApi, UnreadableDirectoryIsPermissionDeniedForOrdinaryUsers) {
    // The superuser bypasses permission bits, so the expected errors would not occur.
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser reads every directory";
    auto const locked = dir_ / "locked";
    fs::create_directory(locked);
    e2e::write_file(locked / "f", "x");
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(
        io_error("fileAttributes", {{"path", path_json(locked / "f")}, {"followSymlinks", true}}),
        io_error_value("PermissionDenied",
                       os_error(EACCES) + ", path: " + (locked / "f").string()));
    EXPECT_EQ(
        io_error("listDirectory", {{"path", path_json(locked)}, {"withAttrs", false}}).at("type"),
        "PermissionDenied");
    ::chmod(locked.c_str(), 0700);
}

TEST_F(FsApi, CreateDeleteMoveAndCopy) {
    auto const root = dir_ / "tree";
    fs::create_directory(root);

    // Missing parents are created, and repeating the call on an existing directory succeeds. The
    // log names the operation create_directory.
    expect_success("createDirectoryAll", {{"path", path_json(root / "a" / "b" / "c")}});
    EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
    expect_success("createDirectoryAll", {{"path", path_json(root / "a" / "b")}});
    expect_logged("FsApi#create_directory(" + (root / "a" / "b").string() + ")");
    e2e::write_file(root / "file", "x");
    // An existing regular file in the way gives FileAlreadyExists.
    EXPECT_EQ(io_error("createDirectoryAll", {{"path", path_json(root / "file")}}).at("type"),
              "FileAlreadyExists");

    // Deleting: nothing to do, a non-empty directory without recursion, a link, a whole tree.
    expect_success("delete", {{"path", path_json(root / "none")}, {"recursive", false}});
    EXPECT_EQ(io_error("delete", {{"path", path_json(root / "a")}, {"recursive", false}}),
              io_error_value("Other", os_error(ENOTEMPTY) + ", path: " + (root / "a").string()));
    // A recursive delete of a symlink removes only the link. symlink_status checks the link
    // itself, and the tree it pointed to survives.
    fs::create_directory_symlink(root / "a", root / "link");
    expect_success("delete", {{"path", path_json(root / "link")}, {"recursive", true}});
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
    EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
    expect_success("delete", {{"path", path_json(root / "a")}, {"recursive", true}});
    EXPECT_FALSE(fs::exists(root / "a"));
    expect_logged("FsApi#delete(" + (root / "a").string() + ")");

    // Moving and copying with the three open modes.
    auto const src = root / "src";
    auto const dst = root / "dst";
    // The two files get different modes so the copy can be seen carrying the source's mode.
    e2e::write_file(src, "source");
    ::chmod(src.c_str(), 0640);
    e2e::write_file(dst, "target");
    ::chmod(dst.c_str(), 0600);
    auto args = [&](fs::path const& from, fs::path const& to, std::string_view mode) {
        return json::object{
            {"source", path_json(from)}, {"target", path_json(to)}, {"openMode", mode}};
    };
    // Open-mode errors carry the library's plain text with no errno number. "New" refuses an
    // existing target.
    EXPECT_EQ(
        io_error("copyFile", args(src, dst, "New")),
        io_error_value("FileAlreadyExists", "entity already exists, copy from " + src.string() +
                                                " to " + dst.string() + ", open_mode: New"));
    // "Existing" overwrites the target's contents and also replaces its 0600 mode with the
    // source's 0640.
    expect_success("copyFile", args(src, dst, "Existing"));
    EXPECT_EQ(e2e::read_file(dst), "source");
    EXPECT_EQ(e2e::status_of(dst).st_mode & 07777, 0640u);
    expect_logged("FsApi#copy_file(source: " + src.string() + ", target: " + dst.string() +
                  ", open_mode: Existing)");

    // For moveFile, "New" fails on an existing target and "Existing" fails on a missing one.
    EXPECT_EQ(
        io_error("moveFile", args(src, dst, "New")),
        io_error_value("FileAlreadyExists", "entity already exists, source: " + src.string() +
                                                ", target: " + dst.string() + ", open_mode: New"));
    EXPECT_EQ(io_error("moveFile", args(src, root / "none", "Existing")),
              io_error_value("FileNotFound", "entity not found, source: " + src.string() +
                                                 ", target: " + (root / "none").string() +
                                                 ", open_mode: Existing"));
    // src still exists after the copy. New contents tell the moved file apart from the copy
    // already in dst.
    e2e::write_file(src, "moved");
    // "Create" replaces an existing target and removes the source.
    expect_success("moveFile", args(src, dst, "Create"));
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(e2e::read_file(dst), "moved");
    expect_logged("FsApi#move_file(source:" + src.string() + ", target: " + dst.string() +
                  ", open_mode: Create)");
    // A second name of the same file is no obstacle for "New".
    fs::create_hard_link(dst, root / "alias");
    expect_success("moveFile", args(root / "alias", dst, "New"));
}

TEST_F(FsApi, FileHashIsTheSha1OfTheContents) {
    struct Case {
        std::string contents;
        std::string hash;
    };
    // The expected values are base64 SHA-1 digests. Files are named by content length, so "hash-3"
    // holds "abc".
    Case const cases[] = {{"", "2jmj7l5rSw0yVb/vlWAYkK/YBwk="},
                          {"abc", "qZk+NkcGgWq6PiVxeFDCbJzQ2J0="}};
    for (auto const& c : cases) {
        auto const file = dir_ / ("hash-" + std::to_string(c.contents.size()));
        e2e::write_file(file, c.contents);
        expect_success("fileHash", {{"path", path_json(file)}}, json::value(c.hash));
    }
    expect_logged("FsApi#file_hash(" + (dir_ / "hash-3").string() + ")");
    // A missing file gives FileNotFound.
    EXPECT_EQ(io_error("fileHash", {{"path", path_json(dir_ / "none")}}).at("type"),
              "FileNotFound");
}

TEST_F(FsApi, CopyDirectoryReproducesTheTreeWithItsModes) {
    auto const src = dir_ / "src";
    fs::create_directories(src / "d" / "e");
    e2e::write_file(src / "f", "top");
    e2e::write_file(src / "d" / "g", "nested");
    ::chmod((src / "f").c_str(), 0640);
    ::chmod((src / "d" / "g").c_str(), 0600);
    ::chmod((src / "d" / "e").c_str(), 0750);
    ::chmod((src / "d").c_str(), 0700);
    auto const dst = dir_ / "dst";

    auto args = json::object{{"source", path_json(src)}, {"target", path_json(dst)}};
    expect_success("copyDirectory", args);
    expect_logged("FsApi#copy_directory(source [" + src.string() + "] target [" + dst.string() +
                  "])");
    // "" compares dst with src themselves. The full st_mode is compared, so the file type must
    // match as well as the permissions.
    for (auto const* rel : {"", "f", "d", "d/e", "d/g"}) {
        SCOPED_TRACE(rel);
        EXPECT_EQ(e2e::status_of(dst / rel).st_mode, e2e::status_of(src / rel).st_mode);
    }
    EXPECT_EQ(e2e::read_file(dst / "d" / "g"), "nested");

    // A second copy onto the now existing dst fails with EEXIST. The message names dst with a
    // trailing "/".
    EXPECT_EQ(io_error("copyDirectory", args),
              io_error_value("FileAlreadyExists",
                             os_error(EEXIST) + ", fs::create_dir " + dst.string() + "/"));
}

TEST_F(FsApi, TemporaryDirectoriesAreRemovedAtShutdown) {
    std::vector<fs::path> made;
    for (int i = 0; i < 2; ++i) {
        // The returned path is rebuilt locally by joining its components under "/".
        auto path = invoke("createTempDir", {});
        fs::path local = "/";
        for (auto const& part : path.at("components").as_array())
            local /= std::string{part.as_string()};
        EXPECT_EQ(local.parent_path(), tmp_.path());
        // The name is a fixed prefix plus twenty characters from the lower-case letters and the
        // digits 2 to 7.
        EXPECT_TRUE(std::regex_match(local.filename().string(), std::regex{"zelko-[a-z2-7]{20}"}))
            << local;
        EXPECT_TRUE(fs::is_directory(local));
        made.push_back(local);
    }
    EXPECT_NE(made[0], made[1]);
    // Contents are added so that removal at shutdown has to be recursive for both the file and the
    // subdirectory.
    e2e::write_file(made[0] / "inside", "x");
    fs::create_directory(made[1] / "sub");

    // After stdin is closed the test waits for the daemon to exit. An empty status means no exit
    // was seen, which is fatal here.
    server_->close_stdin();
    auto status = server_->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->is_exit(0)) << status->describe();
    for (auto const& dir : made) EXPECT_FALSE(fs::exists(dir)) << dir;
}

// A relative TMPDIR makes the directory relative to the daemon's working directory, which cannot
// be told as a protocol path: the call fails, and the directory still goes at shutdown.
TEST(FsApiTempDir, RelativeTmpdirFailsTheCallButTheDirectoryIsKeptTrackOf) {
    test_support::TempDir cwd;
    fs::create_directory(cwd / "tmp");
    // A relative TMPDIR of "tmp" is resolved against the daemon's working directory, cwd.
    auto server = e2e::ServerProcess::start({.env = {{"TMPDIR", "tmp"}}, .cwd = cwd.path()});
    e2e::RpcClient rpc{e2e::WsClient::connect(server->port())};
    auto reply = rpc.invoke(e2e::kFsApi, "createTempDir");
    EXPECT_TRUE(
        std::regex_match(reply.request_error(),
                         std::regex{"Protocol paths must be absolute: tmp/zelko-[a-z2-7]{20}"}))
        << reply.request_error();
    // The call failed, yet exactly one directory was made.
    EXPECT_EQ(std::distance(fs::directory_iterator{cwd / "tmp"}, fs::directory_iterator{}), 1);
    server->close_stdin();
    auto status = server->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->is_exit(0)) << status->describe();
    // Shutdown still removed it, so the daemon tracks the directory despite the failed call.
    EXPECT_TRUE(fs::is_empty(cwd / "tmp"));
}

TEST_F(FsApi, DetectCharsetLooksAtMarksAndUtf8Patterns) {
    constexpr std::size_t kChunk = 64 * 1024;  // the daemon reads this much at a time
    auto charset = [](std::string_view name) {
        return json::value(json::object{{"type", "Charset"}, {"name", name}});
    };
    json::value const binary = json::object{{"type", "Binary"}};
    json::value const unknown = json::object{{"type", "Unknown"}, {"fallbackCharset", "UTF-8"}};
    struct Case {
        std::string name;
        std::string contents;
        json::value answer;
    };
    // The UTF-32LE mark FF FE 00 00 begins with the UTF-16LE mark FF FE, so the longer mark must
    // win for "utf32le-bom". Tab, CR, LF and ESC count as text, while a NUL means Binary. Invalid
    // UTF-8 gives Unknown with a UTF-8 fallback. So does a lead byte cut off at the end. So does
    // an invalid byte before a NUL, because the first decisive byte settles the answer.
    Case const cases[] = {
        {"empty", "", charset("UTF-8")},
        {"utf8-bom", "\xEF\xBB\xBF", charset("UTF-8")},
        {"utf16le-bom", "\xFF\xFE", charset("UTF-16LE")},
        {"utf32le-bom", std::string{"\xFF\xFE\0\0x", 5}, charset("UTF-32LE")},
        {"utf32be-bom", std::string{"\0\0\xFE\xFF", 4}, charset("UTF-32BE")},
        {"utf16be-bom", "\xFE\xFFtext", charset("UTF-16BE")},
        {"ascii", "line\tone\r\nline two\n", charset("UTF-8")},
        {"escape", "colour \x1B[0m", charset("UTF-8")},
        {"nul", std::string{"text\0more", 9}, binary},
        {"latin1", "caf\xE9s", unknown},
        {"four-bytes", "\xF0\x9F\x98\x80\n", charset("UTF-8")},
        {"cut-lead", "ok \xC3", unknown},
        {"invalid-before-nul", std::string{"\xFF then \0", 8}, unknown},
        // Past the first chunk read: the decisive byte, and a sequence split by the chunk border.
        {"late-nul", std::string(kChunk + 100, 'a') + std::string(1, '\0'), binary},
        {"split-euro", std::string(kChunk - 1, 'a') + "\xE2\x82\xAC" + "b", charset("UTF-8")},
        {"split-broken", std::string(kChunk - 1, 'a') + "\xE2\x82" + "b", unknown},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const file = dir_ / c.name;
        e2e::write_file(file, c.contents);
        expect_success("detectCharset", {{"path", path_json(file)}}, c.answer);
    }
    expect_logged("FsApi#detectCharset(" + (dir_ / "empty").string() + ")");

    // Errors carry no context: the system's text twice.
    EXPECT_EQ(io_error("detectCharset", {{"path", path_json(dir_ / "none")}}),
              io_error_value("FileNotFound", os_error(ENOENT) + ", " + os_error(ENOENT)));
    EXPECT_EQ(io_error("detectCharset", {{"path", path_json(dir_.path())}}),
              io_error_value("Other", os_error(EISDIR) + ", " + os_error(EISDIR)));
}

}  // namespace
