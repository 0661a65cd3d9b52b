// Log records as the daemon writes them: line layout, level rules, the log file and its rolling.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "support/server_process.hpp"
#include "support/text.hpp"
#include "support/ws_client.hpp"
#include "test_support/temp_dir.hpp"

using Kind = e2e::WsEvent::Kind;

namespace {

std::string read_file(std::filesystem::path const& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, {}};
}

// Makes the daemon log an Error record (an undecodable frame) and Debug and Trace ones (the
// connection), and waits until it has dealt with the frame.
void provoke_records(std::uint16_t port) {
    auto client = e2e::WsClient::connect(port);
    client->send_text("not a message");
    client->ping();
    auto event = client->next();
    ASSERT_TRUE(event);
    ASSERT_EQ(event->kind, Kind::Pong);
}

// Stops the daemon in order and returns everything it wrote on standard output.
std::string stop(e2e::ServerProcess& server) {
    server.close_stdin();
    auto status = server.wait_exit();
    EXPECT_TRUE(status && status->is_exit(0));
    return server.stdout_text();
}

// "[" RFC 3339 local time with fractional seconds and offset, level, target "] ".
std::regex const kRecordHead{
    R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d+[+-]\d{2}:\d{2} (ERROR|WARN|INFO|DEBUG|TRACE) [a-z_]+(::[a-z_]+)*\] )"};

void expect_layout(std::string const& text) {
    auto const records = e2e::records_of(text);
    EXPECT_FALSE(records.empty());
    for (auto const& record : records) {
        // Only the head goes through the regex: std::regex recurses per character.
        auto const head = record.substr(0, record.find("] ") + 2);
        EXPECT_TRUE(std::regex_match(head, kRecordHead)) << record.substr(0, 200);
    }
}

TEST(Logging, RecordsHaveTheLayoutOnTheConsoleAndInThePrivateFile) {
    test_support::TempDir dir;
    auto const logs = dir / "logs";
    auto server =
        e2e::ServerProcess::start({.args = {"--logs-path", logs.string()}, .log_level = "debug"});
    provoke_records(server->port());
    auto const console = stop(*server);
    auto const file = read_file(logs / "vekhost.log");

    expect_layout(console);
    expect_layout(file);
    // With a file the console shows only Error records; the file has every level allowed.
    for (auto const& record : e2e::records_of(console)) {
        EXPECT_NE(record.find(" ERROR "), std::string::npos) << record;
    }
    EXPECT_NE(
        console.find("ERROR rpc::socket] Deserialization error:\n response: not a message,\n"),
        std::string::npos);
    EXPECT_NE(file.find("ERROR rpc::socket] Deserialization error:\n response: not a message,\n"),
              std::string::npos);
    EXPECT_NE(file.find("DEBUG server] Accepted connection from 127.0.0.1:"), std::string::npos);
    EXPECT_NE(file.find("INFO server] vekhost-server is shut down"), std::string::npos);

    struct stat st {};
    ASSERT_EQ(::stat(logs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);
    ASSERT_EQ(::stat((logs / "vekhost.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST(Logging, LevelRulesFromTheEnvironment) {
    struct Case {
        char const* name;
        std::optional<std::string> level;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    Case const cases[] = {
        {"unset: Error only",
         std::nullopt,
         {"ERROR rpc::socket] Deserialization error"},
         {" WARN ", " INFO ", " DEBUG ", " TRACE "}},
        {"debug with rpc at trace",
         "debug,rpc=trace",
         {"DEBUG server] Accepted connection from", "TRACE rpc::socket] [127.0.0.1:",
          "ERROR rpc::socket] Deserialization error", "INFO server] vekhost-server started"},
         {}},
        {"module levels cover their submodules only",
         "server=debug",
         {"DEBUG server] Accepted connection from"},
         {"rpc::socket", "util::termination"}},
        {"upper-case level word", "INFO", {"INFO server] vekhost-server started"}, {" DEBUG "}},
        {"off is skipped: nothing at all", "off", {}, {"["}},
        {"a=b=c is skipped: nothing at all", "a=b=c", {}, {"["}},
        {"a skipped directive leaves the others",
         "a=b=c,debug",
         {"DEBUG server] Accepted connection from"},
         {" TRACE "}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = e2e::ServerProcess::start({.log_level = c.level});
        provoke_records(server->port());
        auto const out = stop(*server);
        for (auto const& text : c.present)
            EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
        for (auto const& text : c.absent)
            EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
    }
}

TEST(Logging, FileIsRolledAfterTheRecordThatCrossesTenMebibytes) {
    constexpr std::uintmax_t kLimit = 10485760;
    test_support::TempDir dir;
    auto server = e2e::ServerProcess::start(
        {.args = {"--logs-path", dir.path().string()}, .log_level = "rpc::socket=trace"});
    auto client = e2e::WsClient::connect(server->port());
    // Each frame is logged in full once (Trace "Received"); its Error record shows 4 KiB of it.
    std::string const frame(1024 * 1024, 'x');
    for (int i = 0; i < 11; ++i) client->send_text(frame);
    client->ping();
    auto event = client->next();
    ASSERT_TRUE(event);
    ASSERT_EQ(event->kind, Kind::Pong);

    auto const archive = dir / "vekhost.0.log";
    ASSERT_TRUE(std::filesystem::exists(archive));
    auto const archived = read_file(archive);
    EXPECT_GT(archived.size(), kLimit);
    // It was rolled right after the record that crossed the limit.
    auto const last_record = e2e::records_of(archived).back();
    EXPECT_LE(archived.size() - last_record.size() - 1, kLimit);
    EXPECT_FALSE(std::filesystem::exists(dir / "vekhost.1.log"));
    EXPECT_LT(std::filesystem::file_size(dir / "vekhost.log"), kLimit);
    expect_layout(read_file(dir / "vekhost.log"));
}

// Text from a client cannot forge a record: its line breaks and other control characters are
// escaped wherever a record shows it, and Error records show at most 4 KiB of it.
TEST(Logging, ClientTextCannotForgeRecordsOrFloodTheLog) {
    auto server = e2e::ServerProcess::start({.log_level = "rpc::socket=trace"});
    auto client = e2e::WsClient::connect(server->port());
    std::string const forged = "[2026-01-01T00:00:00+00:00 ERROR server] forged";
    client->send_text("junk\r\n" + forged +
                      "\x1b[2J\xe2\x80\xa8"
                      "end");
    std::string const flood(8 * 1024 * 1024, 'j');
    client->send_text(flood);
    client->ping();
    auto event = client->next();
    ASSERT_TRUE(event);
    ASSERT_EQ(event->kind, Kind::Pong);
    auto const out = stop(*server);

    for (auto const& record : e2e::records_of(out)) {
        EXPECT_FALSE(record.starts_with(forged)) << record;
    }
    std::string const escaped = "junk\\r\\n" + forged + "\\u{1b}[2J\\u{2028}end";
    EXPECT_NE(out.find("] Received " + escaped + "\n"), std::string::npos) << out.substr(0, 2000);
    EXPECT_NE(out.find("Deserialization error:\n response: " + escaped + ",\n"), std::string::npos);
    // The whole frame at Trace; 4096 bytes of it and its length at Error.
    EXPECT_NE(out.find("] Received " + flood + "\n"), std::string::npos);
    EXPECT_NE(out.find(" response: " + std::string(4096, 'j') + "... [8388608 bytes in all],\n"),
              std::string::npos);
    EXPECT_LT(out.size(), flood.size() + 64 * 1024);
}

}  // namespace
