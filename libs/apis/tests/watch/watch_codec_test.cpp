/*
 * Checks two parts of the watch codec: which file names count as the daemon's own logs, and how
 * protocol events are encoded to JSON and rendered as debug text.
 */
#include "watch/watch_codec.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>

namespace {

TEST(WatchCodec, TheDaemonsOwnLogNames) {
    struct Case {
        char const* name;
        bool own;
    };
    // Each row pairs a file name with whether it should count as the daemon's own log; the empty
    // name must not match.
    Case const cases[] = {
        {"zelko.json.log", true},
        {"zelko3.json.log.gz", true},
        {"zelko12.json.log.gz", true},
        {"old-zelko7.json.log.gz.bak", true},  // anywhere
        {"zelko12json_log_gz", true},          // a digit gives way to the "." that matches anything
        {"zelko.json.log.1", false},           // not the exact name, and no digits after "zelko"
        {"zelko.json.log.gz", false},
        {"zelko3.json.log", false},
        {"zelko3.json.log.g", false},
        {"Zelko3.json.log.gz", false},
        {"", false},
    };
    // Streaming the name into the expectation means a failure shows which row broke.
    for (auto const& c : cases) EXPECT_EQ(apis::is_own_log_name(c.name), c.own) << c.name;
}

TEST(WatchCodec, EventsAreTaggedAndIsDirectoryOnlyWhenTrue) {
    auto const path = fs::from_local_path("/a/b").value();
    // The compact serialized text is compared, so key order and spacing are part of what is
    // checked.
    auto const encode = [](apis::ProtocolEvent const& event) {
        return boost::json::serialize(rpc::encode(event).value());
    };
    // The encoded path shared by every expectation below: the root object, then the components in
    // order.
    std::string const at = R"("path":{"root":{"type":"/"},"components":["a","b"]})";
    EXPECT_EQ(encode({apis::ProtocolEvent::Kind::Dirty, path, false}),
              R"({"type":"Dirty",)" + at + "}");
    // Only this case, Dirty with the flag true, adds "isDirectory".
    EXPECT_EQ(encode({apis::ProtocolEvent::Kind::Dirty, path, true}),
              R"({"type":"Dirty",)" + at + R"(,"isDirectory":true})");
    // A Deleted event leaves "isDirectory" out even with the flag true.
    EXPECT_EQ(encode({apis::ProtocolEvent::Kind::Deleted, path, true}),
              R"({"type":"Deleted",)" + at + "}");
    // The debug text shows only the kind and the path's own debug text, never the directory flag.
    EXPECT_EQ(apis::debug_string({apis::ProtocolEvent::Kind::Deleted, path, false}),
              "Deleted { path: " + fs::debug_string(path) + " }");
}

}  // namespace
