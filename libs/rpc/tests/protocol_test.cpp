/*
 * Checks the rpc protocol layer end to end: decoding transport frames (route opened, route closed,
 * envelope) and the rpc messages carried in envelope payloads, and encoding both back to compact
 * text. Decoded results are turned into strings, either a debug rendering or "error: " plus the
 * decoder's report, so one table column can hold successes and failures alike. The fast transport
 * decoder is held to the full parser on fixed cases and on thousands of randomly edited frames,
 * through decode_checked and render. Writer tests cover member order, escaping at every offset of
 * long strings, appending to a shared buffer, number formatting and round trips through the
 * decoders.
 */
#include "rpc/protocol.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/codec.hpp"

namespace json = boost::json;

namespace {

// The parse result is unwrapped without a check, so tests only pass identifiers they mean to be
// valid; invalid ones are tested as text inside frames instead.
util::Uid uid(std::string_view text) { return util::Uid::parse(text).value(); }

// The debug rendering of a decoded frame, or "error: " + the decoder's text.
std::string decode_frame(std::string_view text) {
    // Prefixing the error report lets a case's expected text state either outcome, and a wrong
    // outcome shows up as a plain string mismatch.
    auto message = rpc::decode_transport_message(text);
    if (!message) return "error: " + message.error().report();
    return rpc::debug_string(*message);
}

// Same scheme as decode_frame, but for the rpc message that travels inside an envelope's payload
// rather than for the frame around it.
std::string decode_payload(std::string_view text) {
    auto message = rpc::decode_rpc_message(text);
    if (!message) return "error: " + message.error().report();
    return rpc::debug_string(*message);
}

// Member order is free and unknown members such as "extra" are skipped, while duplicates of known
// members, wrong value types, unknown tags and bad identifiers are rejected with fixed texts.
TEST(Protocol, DecodesTransportMessages) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // The two Invalid UID cases mark the identifier rules: 37 characters exceed the limit of 36,
    // and the two-byte non-ASCII text is refused even though it is valid UTF-8.
    Case const cases[] = {
        {R"({"type":"opened","address":"a1"})", "RouteOpened { address: a1 }"},
        {R"({"address":"a1","type":"closed","extra":[1,2]})", "RouteClosed { address: a1 }"},
        {R"({"type":"envelope","destination":"d","origin":"o","payload":"{\"type\":\"cancel_call\",\"requestId\":\"r1\"}"})",
         R"(Envelope { destination: d, origin: o, payload: "{\"type\":\"cancel_call\",\"requestId\":\"r1\"}" })"},
        // The payload is not looked into.
        {R"({"type":"envelope","destination":"d","origin":"o","payload":"not json"})",
         R"(Envelope { destination: d, origin: o, payload: "not json" })"},
        {R"({"type":"envelope","destination":"d","payload":"x"})", "error: missing field `origin`"},
        {R"({"address":"a1"})", "error: missing field `type`"},
        {R"({"type":"open","address":"a1"})",
         "error: unknown variant `open`, expected one of `opened`, `closed`, `envelope`"},
        {R"({"type":"opened","address":5})", "error: invalid type: integer `5`, expected a string"},
        {R"({"type":"opened","address":"a1","address":"a2"})", "error: duplicate field `address`"},
        {R"({"type":"envelope","destination":"d","origin":"o","payload":{}})",
         "error: invalid type: map, expected a string"},
        {R"([1])",
         "error: invalid type: sequence, expected internally tagged enum TransportMessage"},
        {R"({"type":"opened","address":"0123456789012345678901234567890123456"})",
         "error: Invalid UID format \"0123456789012345678901234567890123456\": UID should be at "
         "most 36 characters long"},
        {"{\"type\":\"opened\",\"address\":\"\xc3\xa9\"}",
         "error: Invalid UID format \"\xc3\xa9\": UID should be ASCII string"},
    };
    // SCOPED_TRACE attaches the input frame to any failure, since the expected texts alone do not
    // say which case broke.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode_frame(c.text), c.expected);
    }
    // Truncated input and trailing data after the object are only required to fail; their exact
    // wording is the parser's.
    EXPECT_TRUE(decode_frame("{\"type\":").starts_with("error: "));
    EXPECT_TRUE(decode_frame("{} x").starts_with("error: "));
}

// A decoded frame or error in full: the debug rendering and, for envelopes, the payload's bytes.
std::string render(util::Result<rpc::TransportMessage> const& message) {
    if (!message) return "error: " + message.error().report();
    std::string text = rpc::debug_string(*message);
    if (auto const* envelope = std::get_if<rpc::Envelope>(&*message)) {
        text += " bytes " + envelope->payload;
    }
    return text;
}

// Builds expected values through the same render used on decoder output, so an expected envelope
// has exactly the form decode_checked returns. Note the field order here is destination, origin,
// payload.
std::string envelope(std::string_view destination, std::string_view origin, std::string payload) {
    return render(
        rpc::TransportMessage{rpc::Envelope{uid(destination), uid(origin), std::move(payload)}});
}

// The decoder's result, after checking that it is the full parser's and that the fast path, when it
// takes the text, gives the same message.
std::string decode_checked(std::string_view text) {
    // The public decoder must give exactly what the full parser gives, on success and on every
    // error text.
    auto const result = render(rpc::decode_transport_message(text));
    EXPECT_EQ(result, render(rpc::detail::decode_transport_message_full(text)));
    // The fast path answers only for frames it accepts; when it declines, the full parser alone
    // decides and nothing more is compared here.
    if (auto fast = rpc::detail::decode_transport_message_fast(text)) {
        EXPECT_EQ(render(std::move(*fast)), result);
    }
    return result;
}

TEST(Protocol, FastPathAgreesWithTheFullParser) {
    using namespace std::string_literals;
    std::string const opened = "RouteOpened { address: a }";
    // A sentinel for cases where only failure matters; the loop checks these with a prefix test
    // instead of comparing text.
    std::string const any_error = "error: *";  // the full parser's text, whatever it is
    struct Case {
        std::string text;
        std::string expected;
        // Checked against whether decode_transport_message_fast returned a value, so the table
        // pins down which frames the fast path takes, not only what comes out.
        bool fast;  // taken by the fast path
    };
    Case const cases[] = {
        // Escapes of every kind, the \u ones as UTF-8.
        {R"({"type":"envelope","destination":"d","origin":"o","payload":"q\"b\\s\/b\bf\fn\nr\rt\t"})",
         envelope("d", "o", "q\"b\\s/b\bf\fn\nr\rt\t"), true},
        {R"({"type":"envelope","destination":"d","origin":"o","payload":"\u0041\u0000\u00e9\u20AC\ud83d\ude00\u001f"})",
         envelope("d", "o", "A\0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x1f"s), true},
        {R"({"type":"op\u0065ned","addr\u0065ss":"\u0061"})", opened, true},
        // Whitespace, member order, unknown members (duplicated too).
        {" \t\r\n{ \"type\" :\t\"opened\" ,\n\"address\"\r:\"a\" } \n\t", opened, true},
        {R"({"payload":"p","x":"1","origin":"o","x":"2","destination":"d","type":"envelope"})",
         envelope("d", "o", "p"), true},
        {R"({"type":"closed","address":"a","payload":"ignored"})", "RouteClosed { address: a }",
         true},
        // Left to the full parser: other kinds of values, duplicates, errors.
        {R"({"type":"opened","address":"a","extra":[1,{"b":null}]})", opened, false},
        {R"({"type":"opened","address":"a","origin":"1","origin":"2"})", opened, false},
        {R"({"type":"opened","address":"a","address":"b"})", "error: duplicate field `address`",
         false},
        {R"({"type":"opened","type":"opened","address":"a"})", "error: duplicate field `type`",
         false},
        {R"({"type":"envelope","destination":"d","origin":"o","payload":"a","payload":"b"})",
         "error: duplicate field `payload`", false},
        {R"({"type":"opened","address":5})", "error: invalid type: integer `5`, expected a string",
         false},
        {R"({"type":"envelope","destination":"d","origin":"o","payload":null})",
         "error: invalid type: null, expected a string", false},
        {R"({"type":true,"address":"a"})",
         "error: invalid type: boolean `true`, expected variant identifier", false},
        {R"({"type":"envelope","destination":"d","origin":"o"})", "error: missing field `payload`",
         false},
        {R"({"address":"a"})", "error: missing field `type`", false},
        {"{}", "error: missing field `type`", false},
        {" {\n} ", "error: missing field `type`", false},
        {R"({"type":"opened"})", "error: missing field `address`", false},
        {R"({"type":"Opened","address":"a"})",
         "error: unknown variant `Opened`, expected one of `opened`, `closed`, `envelope`", false},
        {R"({"type":"opened","address":"0123456789012345678901234567890123456"})",
         "error: Invalid UID format \"0123456789012345678901234567890123456\": UID should be at "
         "most 36 characters long",
         false},
        {"{\"type\":\"opened\",\"address\":\"\xc3\xa9\"}",
         "error: Invalid UID format \"\xc3\xa9\": UID should be ASCII string", false},
        {R"({"type":"opened","address":"\u00e9"})",
         "error: Invalid UID format \"\xc3\xa9\": UID should be ASCII string", false},
        {R"(["opened","a"])",
         "error: invalid type: sequence, expected internally tagged enum TransportMessage", false},
        {"\"opened\"",
         "error: invalid type: string \"opened\", expected internally tagged enum "
         "TransportMessage",
         false},
        // Non-ASCII text: valid UTF-8 is the full parser's to take, invalid its to reject.
        {"{\"type\":\"envelope\",\"destination\":\"d\",\"origin\":\"o\",\"payload\":\"\xc3\xa9\"}",
         envelope("d", "o", "\xc3\xa9"), false},
        {"{\"type\":\"envelope\",\"destination\":\"d\",\"origin\":\"o\",\"payload\":\"\xff\"}",
         any_error, false},
        {"{\"type\":\"envelope\",\"destination\":\"d\",\"origin\":\"o\",\"payload\":"
         "\"\xed\xa0\x80\"}",
         any_error, false},
        // Syntax the fast path must not take.
        {R"({"type":"opened","address":"a"} x)", any_error, false},
        {R"({"type":"opened","address":"a"}{})", any_error, false},
        {R"({"type":"opened","address":"a"},)", any_error, false},
        {R"({"type":"opened","address":"a",})", any_error, false},
        {R"({"type":"opened""address":"a"})", any_error, false},
        {R"({"type":"opened","address":"a")", any_error, false},
        {R"({"type":"opened","address":"a)", any_error, false},
        {R"({"type":"opened","address":")", any_error, false},
        {R"({"type":"opened","address")", any_error, false},
        {R"({"type":"op)", any_error, false},
        {"{", any_error, false},
        {"", any_error, false},
        {"  ", any_error, false},
        {R"({"type":"opened",/*c*/"address":"a"})", any_error, false},
        {"\xef\xbb\xbf{\"type\":\"opened\",\"address\":\"a\"}", any_error, false},
        {"{\"type\":\"opened\",\"address\":\"a\"}\0"s, any_error, false},
        {"{\"type\":\"opened\",\"address\":\"a\x01\"}", any_error, false},
        {"{\"type\":\"opened\",\"address\":\"a\tb\"}", any_error, false},
        {"{\"type\":\"opened\",\"address\":\"a\0\"}"s, any_error, false},
        {"{\"type\":\"opened\",\f\"address\":\"a\"}", any_error, false},
        {R"({'type':"opened","address":"a"})", any_error, false},
        // Bad escapes and lone surrogates.
        {R"({"type":"opened","address":"\x41"})", any_error, false},
        {R"({"type":"opened","address":"\u41"})", any_error, false},
        {R"({"type":"opened","address":"\u00G1"})", any_error, false},
        {R"({"type":"opened","address":"\"})", any_error, false},
        {R"({"type":"opened","address":"\ud800"})", any_error, false},
        {R"({"type":"opened","address":"\ud800\u0041"})", any_error, false},
        {R"({"type":"opened","address":"\ud800\ud800"})", any_error, false},
        {R"({"type":"opened","address":"\udc00"})", any_error, false},
        {R"({"type":"opened","address":"\ud83d)", any_error, false},
    };
    // Each case runs through decode_checked, so all of them also compare the public decoder with
    // the full parser and the fast result with both.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const result = decode_checked(c.text);
        // Comparing to the sentinel by value works because no real expected text is "error: *".
        if (c.expected == any_error) {
            EXPECT_TRUE(result.starts_with("error: ")) << result;
        } else {
            EXPECT_EQ(result, c.expected);
        }
        // Calls the fast decoder a second time on purpose: decode_checked only compares its
        // result, this line checks that it took or declined the frame as the table says.
        EXPECT_EQ(rpc::detail::decode_transport_message_fast(c.text).has_value(), c.fast);
    }
}

TEST(Protocol, FastPathAgreesWithTheFullParserOnMutatedFrames) {
    // Frames with escapes of every kind, whitespace and unknown members, long enough for the
    // sixteen-byte scan; then one to three random edits each.
    auto const payload = rpc::encode_rpc_message(rpc::StreamData{
        uid("s1"), json::value("QUJD/+09\"quoted\" \\ \n\t\x01 tail of some length")});
    // Four seeds: an encoded envelope whose payload holds escapes and a control byte, a
    // hand-written frame with whitespace, an unknown member and every escape, an opened frame with
    // a 20-character address, and a closed frame with members reversed.
    std::vector<std::string> const seeds = {
        rpc::encode_transport_message(rpc::Envelope{uid("dest"), uid("orig"), payload}),
        R"( {"type" : "envelope", "x":"\u00e9\ud83d\ude00", "origin":"o\/\b\f\r", )"
        R"("destination":"d", "payload":"0123456789abcdef0123456789abcdef\"\\\n"} )",
        R"({"type":"opened","address":"abcdefghijklmnopqrst"})",
        R"({"address":"a","type":"closed"})",
    };
    // Bytes chosen to hit JSON structure, whitespace, escape letters, hex digits, control and DEL
    // bytes, and bytes that begin or continue multi-byte UTF-8, so edits tend to land on the
    // decoder's branches rather than on plain text.
    std::string_view const interesting = "\"\\{}[],: \t\n\r/ubfnrt0189adAD\x01\x7f\x80\xc3\xa9\xed";
    // A fixed seed makes every run produce the same 30000 mutants, so a failure reproduces.
    std::mt19937 random{20240611};
    // Uniform over 0 to n - 1; every call here passes n of at least one, since seeds and the
    // alphabet are non-empty and text.size() + 1 is at least one.
    auto const pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>{0, n - 1}(random);
    };
    int fast = 0;
    int const kMutants = 30000;
    for (int i = 0; i < kMutants; ++i) {
        std::string text = seeds[pick(seeds.size())];
        // One plus pick(3) gives one, two or three edits per mutant, each applied to the result of
        // the one before.
        for (std::size_t edits = 1 + pick(3); edits > 0; --edits) {
            // One time in four any byte value, otherwise one from the interesting set.
            char const c =
                pick(4) == 0 ? static_cast<char>(pick(256)) : interesting[pick(interesting.size())];
            // The position may equal the length so an insert can append at the end; replace and
            // erase skip that position because there is no byte there.
            std::size_t const at = pick(text.size() + 1);
            // Replace, insert and erase are equally likely; an erase can shorten the text to
            // empty, and the decoders must still agree on it.
            switch (pick(3)) {
                case 0:
                    if (at < text.size()) text[at] = c;
                    break;
                case 1:
                    text.insert(at, 1, c);
                    break;
                default:
                    if (at < text.size()) text.erase(at, 1);
                    break;
            }
        }
        // PrintToString renders control and non-ASCII bytes visibly, so the failing mutant can be
        // copied from the log.
        SCOPED_TRACE(::testing::PrintToString(text));
        auto const full = render(rpc::detail::decode_transport_message_full(text));
        // ASSERT rather than EXPECT stops at the first mismatch instead of reporting thousands of
        // failures that share one cause.
        ASSERT_EQ(render(rpc::decode_transport_message(text)), full);
        if (auto message = rpc::detail::decode_transport_message_fast(text)) {
            // Counted so the final check can show that the fast path accepted a share of the
            // mutants, not only declined them.
            ++fast;
            ASSERT_EQ(render(std::move(*message)), full);
        }
    }
    // Enough of the mutants stay valid to exercise the fast path's successes too.
    EXPECT_GT(fast, kMutants / 10);
}

// The rpc messages inside payloads: seven tags, each with its own required members and value
// types.
TEST(Protocol, DecodesRpcMessages) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // The args of a call must be an object and render with keys sorted ("b","a" shows as "a","b").
    // Worked offset: in the "r\xff" case the prefix up to the opening quote of data is 46 bytes, r
    // is byte 46, so the bad byte is at offset 47; likewise the second closing brace sits at 52
    // and the unclosed string ends the text at 53. FailureInfo skips unknown members like "zzz", a
    // null member reads as absent, and count must be an integer from 0 to 4294967295.
    Case const cases[] = {
        {R"({"type":"cancel_call","requestId":"r1"})", "Cancel { request_id: r1 }"},
        {R"({"type":"call","requestId":"r1","service":"s","method":"m","args":{"b":1,"a":null}})",
         R"(CallRequest { request_id: r1, service: "s", method: "m", args: {"a":null,"b":1} })"},
        {R"({"type":"call","requestId":"r1","service":"s","method":"m"})",
         "error: missing field `args`"},
        {R"({"type":"call","requestId":"r1","service":"s","method":"m","args":[]})",
         "error: invalid type: sequence, expected a map"},
        {R"({"type":"call_result","requestId":"r1","result":{"x":[true]}})",
         R"(CallResult { request_id: r1, result: {"x":[true]} })"},
        {R"({"type":"call_failure","requestId":"r1","error":{"requestError":"no","zzz":1}})",
         R"(Failure { request_id: r1, error: FailureInfo { authentication_error: None, security_error: None, request_error: Some("no"), transport_error: None, producer_cancelled: None } })"},
        {R"({"type":"stream_data","streamId":"s1","data":"QUJD"})",
         R"(StreamData { stream_id: s1, data: "QUJD" })"},
        {R"({"type":"stream_data","streamId":"s1"})", "error: missing field `data`"},
        // Upload chunks are read without the parser when their datum needs no unescaping; every
        // near miss reads as the parser reads it.
        {R"({"type":"stream_data","streamId":"s1","data":""})",
         R"(StreamData { stream_id: s1, data: "" })"},
        {R"({"type":"stream_data","streamId":"s1","data":"Q\"U\/JD"})",
         R"(StreamData { stream_id: s1, data: "Q\"U/JD" })"},
        {"{\"type\":\"stream_data\",\"streamId\":\"s1\",\"data\":\"r\xc3\xa9\"}",
         "StreamData { stream_id: s1, data: \"r\xc3\xa9\" }"},
        {"{\"type\":\"stream_data\",\"streamId\":\"s1\",\"data\":\"r\xff\"}",
         "error: syntax error at offset 47"},
        {R"({"type":"stream_data","streamId":"s1","data":"QUJD","data":"QQ=="})",
         "error: duplicate field `data`"},
        {R"({"type":"stream_data","streamId":"s1","data":"QUJD"}})",
         "error: extra data at offset 52"},
        {R"({"type":"stream_data","streamId":"s1","data":"QUJD"])",
         "error: syntax error at offset 51"},
        {R"({"type":"stream_data","streamId":"s1","data":"QUJD\"})",
         "error: incomplete JSON at offset 53"},
        {R"({"type":"stream_data","streamId":"s\"1","data":"QUJD"})",
         R"(StreamData { stream_id: s"1, data: "QUJD" })"},
        {R"({"type":"stream_data","streamId":"s1","data":"QUJD"} )",
         R"(StreamData { stream_id: s1, data: "QUJD" })"},
        {R"({"type":"stream_data","streamId":"0123456789012345678901234567890123456","data":"QUJD"})",
         "error: Invalid UID format \"0123456789012345678901234567890123456\": UID should be at "
         "most 36 characters long"},
        {R"({"type":"stream_closed","streamId":"s1"})",
         "StreamClosed { stream_id: s1, error: None }"},
        {R"({"type":"stream_closed","streamId":"s1","error":null})",
         "StreamClosed { stream_id: s1, error: None }"},
        {R"({"type":"stream_closed","streamId":"s1","error":{}})",
         "StreamClosed { stream_id: s1, error: Some(FailureInfo { authentication_error: None, "
         "security_error: None, request_error: None, transport_error: None, producer_cancelled: "
         "None }) }"},
        {R"({"type":"stream_closed","streamId":"s1","error":{"requestError":null}})",
         "StreamClosed { stream_id: s1, error: Some(FailureInfo { authentication_error: None, "
         "security_error: None, request_error: None, transport_error: None, producer_cancelled: "
         "None }) }"},
        {R"({"type":"stream_closed","streamId":"s1","error":{"requestError":"a","requestError":"b"}})",
         "error: duplicate field `requestError`"},
        {R"({"type":"stream_closed","streamId":"s1","error":5})",
         "error: invalid type: integer `5`, expected struct FailureInfo"},
        {R"({"type":"stream_next","streamId":"s1","count":4294967295})",
         "StreamNext { stream_id: s1, count: 4294967295 }"},
        {R"({"type":"stream_next","streamId":"s1","count":4294967296})",
         "error: invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"stream_next","streamId":"s1","count":-1})",
         "error: invalid value: integer `-1`, expected u32"},
        {R"({"type":"stream_next","streamId":"s1","count":1.5})",
         "error: invalid type: floating point `1.5`, expected u32"},
        {R"({"type":"stream_next","streamId":"s1","count":"1"})",
         "error: invalid type: string \"1\", expected u32"},
        {R"({"type":"result","requestId":"r1"})",
         "error: unknown variant `result`, expected one of `call`, `call_result`, `call_failure`, "
         "`stream_data`, `stream_closed`, `stream_next`, `cancel_call`"},
        {R"({"type":"cancel_call","type":"cancel_call","requestId":"r1"})",
         "error: duplicate field `type`"},
        {R"({"type":"cancel_call","requestId":"0123456789012345678901234567890123456"})",
         "error: Invalid UID format \"0123456789012345678901234567890123456\": UID should be at "
         "most 36 characters long"},
        {"{\"type\":\"cancel_call\",\"requestId\":\"r\xc3\xa9\"}",
         "error: Invalid UID format \"r\xc3\xa9\": UID should be ASCII string"},
        // Duplicates of members the message does not read are ignored like any unknown member.
        {R"({"type":"cancel_call","requestId":"r1","x":1,"x":2})", "Cancel { request_id: r1 }"},
    };
    // Each case is traced by its input, so a failure names the payload it came from.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode_payload(c.text), c.expected);
    }
}

// Upload chunks skip the parser only when their datum reads the same without it: a byte that
// needs unescaping, a control character or non-ASCII text anywhere in the datum (in the wide
// rounds or the tail) leaves the payload to the parser.
TEST(Protocol, UploadChunksReadAsTheParserReadsThem) {
    // A fixed seed keeps the random data, and so every variant, the same from run to run.
    std::mt19937 random{11};
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Lengths lie on both sides of 32 and 64 and include empty data, so an odd byte can fall
    // inside a full round or in the tail.
    for (std::size_t const length : {0, 1, 31, 32, 33, 63, 64, 65, 100, 257}) {
        std::string data(length, 'A');
        // The alphabet has 64 characters, so the modulus maps the generator's output evenly onto
        // it.
        for (auto& c : data) c = kAlphabet[random() % kAlphabet.size()];
        std::vector<std::string> variants{data};
        for (std::size_t at = 0; at < length; ++at) {
            for (std::string_view odd : {"\\\"", "\\/", "\\u0041", "\x01", "\xc3\xa9", "\xff"}) {
                variants.push_back(data);
                variants.back().replace(at, 1, odd);
            }
        }
        for (auto const& variant : variants) {
            auto const payload =
                R"({"type":"stream_data","streamId":"s1","data":")" + variant + R"("})";
            SCOPED_TRACE(payload);
            // Boost.JSON's own parser is the reference: the rpc decoder must succeed exactly when
            // it does, so the raw control byte and the invalid byte must fail in both.
            auto const decoded = rpc::decode_rpc_message(payload);
            boost::system::error_code ec;
            auto const parsed = json::parse(payload, ec);
            ASSERT_EQ(static_cast<bool>(decoded), !ec);
            if (!ec) {
                // On success the decoded datum must equal the parser's string, so escapes are read
                // as the parser reads them whichever path took the payload.
                EXPECT_EQ(std::get<rpc::StreamData>(*decoded).data, parsed.at("data"));
            }
        }
    }
}

TEST(Protocol, EncodesCompactTextInWireOrder) {
    // The keys are inserted as zeta, alpha, Beta; the expected text shows top-level args in byte
    // order (Beta, alpha, zeta), while the nested object keeps its parsed order y then x.
    json::object args;
    args["zeta"] = 1;
    args["alpha"] = json::parse(R"({"y":2,"x":1})");
    args["Beta"] = "s";
    struct Case {
        rpc::RpcMessage message;
        std::string_view text;
    };
    // Each message's members come out in a fixed order after type; an absent stream error is
    // written as null and an empty FailureInfo as {}, and these two read back as None and Some
    // respectively.
    Case const cases[] = {
        {rpc::CallRequest{uid("r1"), "svc", "m", args},
         R"({"type":"call","requestId":"r1","service":"svc","method":"m","args":{"Beta":"s","alpha":{"y":2,"x":1},"zeta":1}})"},
        {rpc::CallResult{uid("r1"), json::parse(R"({"b":[1,2.5,null,"\n"],"a":false})")},
         R"({"type":"call_result","requestId":"r1","result":{"b":[1,2.5,null,"\n"],"a":false}})"},
        {rpc::Failure{uid("r1"), rpc::FailureInfo::request("bad \"x\"")},
         R"({"type":"call_failure","requestId":"r1","error":{"requestError":"bad \"x\""}})"},
        {rpc::StreamData{uid("s1"), json::value("QUJD")},
         R"({"type":"stream_data","streamId":"s1","data":"QUJD"})"},
        {rpc::StreamClosed{uid("s1"), std::nullopt},
         R"({"type":"stream_closed","streamId":"s1","error":null})"},
        {rpc::StreamClosed{uid("s1"), rpc::FailureInfo::request("x")},
         R"({"type":"stream_closed","streamId":"s1","error":{"requestError":"x"}})"},
        {rpc::StreamClosed{uid("s1"), rpc::FailureInfo{}},
         R"({"type":"stream_closed","streamId":"s1","error":{}})"},
        {rpc::StreamNext{uid("s1"), 4294967295u},
         R"({"type":"stream_next","streamId":"s1","count":4294967295})"},
        {rpc::Cancel{uid("r1")}, R"({"type":"cancel_call","requestId":"r1"})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        // The exact text is compared, so a change in member order, spacing or escaping fails here.
        auto const text = rpc::encode_rpc_message(c.message);
        EXPECT_EQ(text, c.text);
        // What is written reads back as the same message.
        auto again = rpc::decode_rpc_message(text);
        ASSERT_TRUE(again) << again.error().report();
        // Reading back is compared through debug_string, which covers every member of each message
        // type.
        EXPECT_EQ(rpc::debug_string(*again), rpc::debug_string(c.message));
    }
}

// Members are set out of order on purpose; the writer emits present members in a fixed order
// (authentication, transport, producer) and leaves absent ones out.
TEST(Protocol, FailureInfoWritesPresentMembersInOrder) {
    rpc::FailureInfo info;
    info.producer_cancelled = "p";
    info.authentication_error = "a";
    info.transport_error = "t";
    EXPECT_EQ(
        rpc::encode_rpc_message(rpc::Failure{uid("r"), info}),
        R"({"type":"call_failure","requestId":"r","error":{"authenticationError":"a","transportError":"t","producerCancelled":"p"}})");
    // Reading accepts members in any order and treats securityError null as absent, so the result
    // equals info member for member.
    auto decoded = rpc::decode<rpc::FailureInfo>(json::parse(
        R"({"producerCancelled":"p","securityError":null,"authenticationError":"a","transportError":"t"})"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, info);
}

TEST(Protocol, EnvelopeFrameEscapesThePayloadAndRoundTrips) {
    // Identifiers may hold any ASCII text, quotes and control characters included.
    auto const origin = uid("o\"\\\x01");
    // wrap_envelope takes the origin first and the destination second, unlike the Envelope
    // constructor, which takes the destination first.
    auto const message = rpc::wrap_envelope(
        origin, uid("dest"),
        rpc::StreamData{uid("s1"), json::value("line\nwith \"quotes\" and \\ and \x1f")});
    auto const& envelope = std::get<rpc::Envelope>(message);
    EXPECT_EQ(envelope.origin, origin);
    EXPECT_EQ(envelope.destination, uid("dest"));
    EXPECT_EQ(
        envelope.payload,
        R"({"type":"stream_data","streamId":"s1","data":"line\nwith \"quotes\" and \\ and \u001f"})");
    auto const frame = rpc::encode_transport_message(message);
    EXPECT_EQ(
        frame,
        R"({"type":"envelope","destination":"dest","origin":"o\"\\\u0001","payload":"{\"type\":\"stream_data\",\"streamId\":\"s1\",\"data\":\"line\\nwith \\\"quotes\\\" and \\\\ and \\u001f\"}"})");
    // Boost.JSON's own reader agrees with the writer.
    auto const reparsed = json::parse(frame);
    // Reading the frame with a separate parser gives back the payload and origin byte for byte, so
    // the escaping is standard JSON and not only readable by the rpc decoder.
    EXPECT_EQ(reparsed.at("payload").as_string(), envelope.payload);
    EXPECT_EQ(reparsed.at("origin").as_string(), origin.view());
    auto decoded = rpc::decode_transport_message(frame);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<rpc::Envelope>(*decoded).payload, envelope.payload);
    // Route frames carry type and then address, with nothing else.
    EXPECT_EQ(rpc::encode_transport_message(rpc::RouteClosed{uid("a")}),
              R"({"type":"closed","address":"a"})");
    EXPECT_EQ(rpc::encode_transport_message(rpc::RouteOpened{uid("a")}),
              R"({"type":"opened","address":"a"})");
}

TEST(Protocol, LongStringsAreEscapedAtEveryPosition) {
    // The scan checks 32, 16 or 8 bytes at a time, the widest only on long runs; a special
    // character at any offset of a block, and in the tail, must still be escaped.
    for (std::size_t length : {1u, 7u, 8u, 9u, 23u, 64u, 127u, 128u, 161u, 300u}) {
        for (std::size_t at = 0; at < length; ++at) {
            // Only the round trip is checked, so the test holds whether the writer escapes 0x7f or
            // copies it, as long as the quote, backslash and newline are escaped.
            for (char special : {'"', '\\', '\n', '\x7f'}) {
                std::string text(length, 'A');
                text[at] = special;
                auto const encoded =
                    rpc::encode_rpc_message(rpc::CallResult{uid("r"), json::value(text)});
                auto const back = json::parse(encoded);
                // The message reports length and position, since SCOPED_TRACE is not used in this
                // loop.
                ASSERT_EQ(back.at("result").as_string(), text)
                    << "length " << length << " at " << at;
            }
        }
    }
}

TEST(Protocol, FramesAppendedToABufferAreTheEncodedText) {
    // The buffer writer copies and checks in one pass, 32 bytes at a time on long runs: every
    // escape at every offset of a block and of the tail, several frames back to back.
    rpc::TextBuffer buffer;
    std::string expected;
    for (std::size_t length : {0u, 1u, 31u, 32u, 33u, 63u, 64u, 65u, 127u, 300u}) {
        // With a length of zero the loop still runs once and writes a payload without a special
        // character, so empty payloads are appended too.
        for (std::size_t at = 0; at < std::max<std::size_t>(length, 1); ++at) {
            for (char special : {'"', '\\', '\n', '\x01', '\x7f'}) {
                std::string payload(length, 'A');
                if (length > 0) payload[at] = special;
                rpc::TransportMessage const message =
                    rpc::Envelope{uid("d\"1"), uid("o"), std::move(payload)};
                auto const text = rpc::encode_transport_message(message);
                expected += text;
                // The buffer keeps every earlier frame, so only the bytes added by this call are
                // compared with the encoded text.
                std::size_t const before = buffer.size();
                rpc::append_transport_message(buffer, message);
                ASSERT_EQ(std::string_view(buffer.data() + before, buffer.size() - before), text)
                    << "length " << length << " at " << at;
            }
        }
    }
    // The whole buffer must equal all frames concatenated, showing that appending adds no
    // separators and leaves earlier bytes untouched.
    rpc::append_transport_message(buffer, rpc::RouteOpened{uid("a")});
    EXPECT_EQ(std::string_view(buffer.data(), buffer.size()),
              expected + R"({"type":"opened","address":"a"})");
}

TEST(Protocol, PlainStreamDataIsWrittenAsTheGeneralPathWritesIt) {
    // Identifiers with characters to escape around a Base64 text, short and long; both writers.
    for (std::size_t length : {0u, 4u, 8192u, 10924u}) {
        std::string text(length, 'Q');
        // Cycling through "AZaz09+/" puts both ends of each Base64 range into the text; the final
        // '=' adds padding.
        for (std::size_t i = 0; i < length; ++i) text[i] = "AZaz09+/"[i % 8];
        if (length > 0) text.back() = '=';
        // Arguments are origin, destination, stream id and text; the identifiers hold a carriage
        // return and quotes that need escaping.
        auto const plain =
            rpc::wrap_plain_stream_data(uid("o\rig"), uid("d\"1"), uid("s\"2"), text);
        auto const general = rpc::wrap_envelope(uid("o\rig"), uid("d\"1"),
                                                rpc::StreamData{uid("s\"2"), json::value(text)});
        // The plain path must build the same payload text as encoding a StreamData through the
        // general path.
        EXPECT_EQ(std::get<rpc::Envelope>(plain).payload, std::get<rpc::Envelope>(general).payload);
        auto const expected = rpc::encode_transport_message(general);
        // Both the string encoder and the buffer writer are checked on the plain envelope against
        // the general frame.
        EXPECT_EQ(rpc::encode_transport_message(plain), expected) << "length " << length;
        rpc::TextBuffer buffer;
        rpc::append_transport_message(buffer, plain);
        EXPECT_EQ(std::string_view(buffer.data(), buffer.size()), expected) << "length " << length;
    }
}

TEST(Protocol, DoublesKeepTheirKind) {
    // A double with no fraction is written as 1.0 rather than 1, so it reads back as a double and
    // the text matches the input literals.
    auto const text = rpc::encode_rpc_message(
        rpc::CallResult{uid("r"), json::parse("[1.0, 0.5, 1e300, -2.5e-8]")});
    EXPECT_EQ(text, R"({"type":"call_result","requestId":"r","result":[1.0,0.5,1e300,-2.5e-8]})");
}

// Long literals are rounded to the nearest double and written in a short form that reads back to
// the same double, so a second decode and encode give identical text.
TEST(Protocol, NumbersOfManyDigitsAreReadRoundedCorrectlyAndReadBackTheSame) {
    struct Case {
        std::string_view literal;
        std::string_view written;
    };
    // For example, 0.3 followed by many zeros and a final 1 is the same double as 0.3, so it is
    // written as 0.3; 123456789012345678901234.5e-3 is about 1.2345678901234568e20.
    Case const cases[] = {
        {"14444444444444444444444440000000000000000000000000000000000000014347467612885206813",
         "1.4444444444444445e82"},
        {"0.30000000000000000000000000000000000001", "0.3"},
        {"123456789012345678901234.5e-3", "1.2345678901234568e20"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.literal);
        auto const payload =
            R"({"type":"call_result","requestId":"r","result":[)" + std::string{c.literal} + "]}";
        auto const decoded = rpc::decode_rpc_message(payload);
        ASSERT_TRUE(decoded) << decoded.error().report();
        auto const written = rpc::encode_rpc_message(*decoded);
        EXPECT_EQ(written, R"({"type":"call_result","requestId":"r","result":[)" +
                               std::string{c.written} + "]}");
        auto const again = rpc::decode_rpc_message(written);
        ASSERT_TRUE(again);
        EXPECT_EQ(rpc::encode_rpc_message(*again), written);
    }
}

TEST(Protocol, Base64DebugRenderingShortensLongTexts) {
    // Three bytes give four Base64 characters.
    EXPECT_EQ(rpc::debug_string(rpc::Base64::from_text("abc")), R"(Base64("YWJj"))");
    // 24 bytes make exactly 32 characters: shown whole.
    EXPECT_EQ(rpc::debug_string(rpc::Base64::from_text(std::string(24, 'a'))),
              R"(Base64("YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh"))");
    // Twenty-six bytes give 36 characters, more than 32, so the rendering keeps the first 16 and
    // the last 16 with "..." between them.
    EXPECT_EQ(rpc::debug_string(rpc::Base64::from_text(std::string(25, 'a') + "b")),
              R"(Base64("YWFhYWFhYWFhYWFh...YWFhYWFhYWFhYWI="))");
}

}  // namespace
