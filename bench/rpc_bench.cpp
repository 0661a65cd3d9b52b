// Throughput of the RPC layer over in-memory queues on one thread: small calls through the
// executor, and a stream of 8192-byte Base64 chunks to the client encoded to the final frame
// text; decoding of an incoming upload frame (64 KiB as Base64) and of 64 KiB of Base64; encoding
// of one 8192-byte chunk with each Base64 encoder. Each figure is printed beside a reference
// measured in the same run.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rpc/channels.hpp"
#include "rpc/codec.hpp"
#include "rpc/executor.hpp"
#include "rpc/protocol.hpp"
#include "rpc/service.hpp"
#include "util/task.hpp"

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Bytes in one download chunk. main derives the MB/s and ms/MiB figures of the stream, memcpy and
// encoder benchmarks from it.
constexpr std::size_t kChunk = 8192;
// Calls per iteration of BM_SmallCalls, and items per stream in BM_Base64Stream. Each is also set
// as the "items" counter, which SummaryReporter multiplies by the iteration count.
constexpr int kCallsPerIteration = 256;
constexpr int kItemsPerIteration = 256;

// Takes the parsed value with no check of its own, so only the benchmark's fixed identifiers
// should go through it.
util::Uid uid(std::string_view text) { return util::Uid::parse(text).value(); }

// Builds the 8192 bytes once, on first use, from a linear congruential generator with a fixed
// seed, so every run and every benchmark encodes the same bytes. Arithmetic on the 32-bit state
// wraps modulo 2^32. Each byte is bits 16 to 23 of the new state.
std::vector<std::uint8_t> const& chunk_bytes() {
    static auto const bytes = [] {
        std::vector<std::uint8_t> b(kChunk);
        std::uint32_t x = 12345;
        for (auto& v : b) {
            x = x * 1103515245 + 12345;
            v = static_cast<std::uint8_t>(x >> 16);
        }
        return b;
    }();
    return bytes;
}

// "echo" returns its argument; "read" returns a receiver of `count` chunks.
class BenchService final : public rpc::Service {
public:
    // Dispatches on the method name. Each branch reads its argument through rpc::Arguments and
    // returns take's error if that fails. Otherwise it returns a PendingCall whose coroutine
    // yields the result. Any other method gets unknown_method's answer.
    util::Result<rpc::PendingCall> call(rpc::ServiceCall call) const override {
        rpc::Arguments args{call.args};
        if (call.method == "echo") {
            auto value = args.take<std::int64_t>("value");
            if (!value) return value.error();
            return rpc::PendingCall{
                [v = *value]() -> asio::awaitable<std::int64_t> { co_return v; }};
        }
        if (call.method == "read") {
            auto count = args.take<std::uint32_t>("count");
            if (!count) return count.error();
            // The call's result is the receiving end of a fresh channel. The producer is spawned
            // on the current executor and the receiver is returned at once, so the call's reply
            // does not wait for the chunks.
            return rpc::PendingCall{[n = *count]() -> asio::awaitable<rpc::Receiver<rpc::Base64>> {
                auto [tx, rx] = rpc::make_channel<rpc::Base64>();
                util::spawn(co_await asio::this_coro::executor, produce(std::move(tx), n),
                            "reader");
                co_return std::move(rx);
            }};
        }
        return rpc::unknown_method(call);
    }

private:
    // Like a file read pump: one fresh 8192-byte buffer per chunk.
    static asio::awaitable<void> produce(rpc::Sender<rpc::Base64> out, std::uint32_t n) {
        // Sends the n chunks one at a time, each send waiting as the channel requires. A failed
        // send ends the producer early, without error.
        for (std::uint32_t i = 0; i < n; ++i) {
            rpc::Base64 chunk{chunk_bytes()};
            auto sent = co_await out.send(std::move(chunk));
            if (!sent) co_return;
        }
    }
};

// One executor over in-memory queues on a single-threaded context, driven by the benchmark loop.
class Bench {
public:
    // Two bounded queues link the benchmark and the executor: in_ carries frames to the executor
    // and out_ brings its output back. The executor gets the opposite ends, out_tx to write and
    // in_rx to read. It is spawned on io_ but runs only while the benchmark drives the context.
    Bench() {
        auto services = std::make_shared<rpc::ServiceRegistry>();
        services->register_service("bench.Service", BenchService{});
        auto [in_tx, in_rx] = util::make_queue<rpc::TransportMessage>(rpc::kQueueCapacity);
        auto [out_tx, out_rx] = util::make_queue<rpc::TransportMessage>(rpc::kQueueCapacity);
        in_ = std::move(in_tx);
        out_ = std::move(out_rx);
        rpc::Transport transport{std::move(out_tx), std::move(in_rx)};
        util::spawn(io_.get_executor(),
                    rpc::run_executor(uid("daemon"), std::move(transport), std::move(services)),
                    "executor");
    }
    ~Bench() {
        // in_ must be released before run(); with the sender still held, run() would never return.
        in_.release();
        io_.run();  // the executor ends with its incoming queue
    }

    // Runs `task` to its end on the context.
    void run(asio::awaitable<void> task) {
        // Runs the context only until this task has finished, rather than calling io_.run(), which
        // would not return while the executor still waits for frames. An exception from the task
        // is rethrown inside the completion handler. It leaves through run_one() and reaches the
        // benchmark.
        bool done = false;
        asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) {
            done = true;
            if (e) std::rethrow_exception(e);
        });
        while (!done) io_.run_one();
    }

    // Frames as the socket would deliver them and write them.
    asio::awaitable<void> send_frame(std::string const& text) {
        // The text is decoded the way a frame read from a socket would be, and the result is
        // dereferenced unchecked, so it must be a valid frame. The result of the queue send is
        // ignored.
        auto message = rpc::decode_transport_message(text);
        (void)co_await in_.send(std::move(*message));
    }
    asio::awaitable<std::string> receive_frame() {
        // Waits for the executor's next outgoing message and encodes it to the text a socket would
        // carry. The value received is dereferenced unchecked.
        auto message = co_await out_.recv();
        co_return rpc::encode_transport_message(*message);
    }

private:
    // Declared first, so the context is destroyed after both queue ends.
    asio::io_context io_;
    util::QueueSender<rpc::TransportMessage> in_;
    util::QueueReceiver<rpc::TransportMessage> out_;
};

// Builds an echo call with request id "r<i>" and value i, in an envelope from client to daemon.
// The frames are encoded before timing starts, so the timed loop measures only the exchange.
std::string call_frame(int i) {
    rpc::RpcMessage call = rpc::CallRequest{uid(fmt::format("r{}", i)), "bench.Service", "echo",
                                            json::object{{"value", i}}};
    return rpc::encode_transport_message(rpc::wrap_envelope(uid("client"), uid("daemon"), call));
}

// In each iteration, all 256 calls are sent before any reply is read, then 256 reply frames are
// read. Reply sizes are summed and passed to DoNotOptimize so the work cannot be dropped.
void BM_SmallCalls(benchmark::State& state) {
    Bench bench;
    std::vector<std::string> frames;
    for (int i = 0; i < kCallsPerIteration; ++i) frames.push_back(call_frame(i));
    std::size_t reply_bytes = 0;
    for (auto _ : state) {
        bench.run([&]() -> asio::awaitable<void> {
            // A window of calls in flight, like a busy client.
            for (int i = 0; i < kCallsPerIteration; ++i) co_await bench.send_frame(frames[i]);
            for (int i = 0; i < kCallsPerIteration; ++i) {
                auto reply = co_await bench.receive_frame();
                reply_bytes += reply.size();
            }
        }());
    }
    benchmark::DoNotOptimize(reply_bytes);
    state.counters["items"] = kCallsPerIteration;
}

// The JSON work of one call done plainly with Boost.JSON: parse the frame and its payload, build
// and serialize the reply payload and its frame.
void BM_SmallCallsReference(benchmark::State& state) {
    std::vector<std::string> frames;
    for (int i = 0; i < kCallsPerIteration; ++i) frames.push_back(call_frame(i));
    std::size_t reply_bytes = 0;
    for (auto _ : state) {
        for (int i = 0; i < kCallsPerIteration; ++i) {
            auto frame = json::parse(frames[i]);
            auto payload = json::parse(frame.at("payload").as_string());
            json::object result{{"type", "call_result"},
                                {"requestId", payload.at("requestId")},
                                {"result", payload.at("args").at("value")}};
            // The reply's route is the incoming frame's route reversed, and the reply carries
            // requestId and args.value back, matching what the echo call returns.
            json::object reply{{"type", "envelope"},
                               {"destination", frame.at("origin")},
                               {"origin", frame.at("destination")},
                               {"payload", json::serialize(result)}};
            reply_bytes += json::serialize(reply).size();
        }
    }
    benchmark::DoNotOptimize(reply_bytes);
    state.counters["items"] = kCallsPerIteration;
}

// Each iteration opens a new stream whose request id counts up as s1, s2 and so on, so no two
// iterations share an id.
void BM_Base64Stream(benchmark::State& state) {
    Bench bench;
    std::size_t frame_bytes = 0;
    int stream = 0;
    for (auto _ : state) {
        bench.run([&]() -> asio::awaitable<void> {
            rpc::RpcMessage call =
                rpc::CallRequest{uid(fmt::format("s{}", ++stream)), "bench.Service", "read",
                                 json::object{{"count", kItemsPerIteration}}};
            co_await bench.send_frame(rpc::encode_transport_message(
                rpc::wrap_envelope(uid("client"), uid("daemon"), std::move(call))));
            // The first frame back is the call's result. Its payload carries the new stream's id
            // as a string, parsed here with Boost.JSON rather than the rpc codec.
            auto const result = json::parse(co_await bench.receive_frame());
            auto const payload = json::parse(result.at("payload").as_string());
            auto const id = uid(std::string_view{payload.at("result").as_string()});
            // A single StreamNext grants 257, one more than the item count. The loop below then
            // reads 257 frames without sending any more credit.
            rpc::RpcMessage credit = rpc::StreamNext{id, kItemsPerIteration + 1};
            co_await bench.send_frame(rpc::encode_transport_message(
                rpc::wrap_envelope(uid("client"), uid("daemon"), std::move(credit))));
            for (int i = 0; i <= kItemsPerIteration; ++i) {  // the items and the closing message
                frame_bytes += (co_await bench.receive_frame()).size();
            }
        }());
    }
    benchmark::DoNotOptimize(frame_bytes);
    state.counters["items"] = kItemsPerIteration;
    // frame_bytes totals all iterations, so dividing by the iteration count gives the bytes of
    // frame text per stream.
    state.counters["frame_bytes"] =
        static_cast<double>(frame_bytes) / static_cast<double>(state.iterations());
}

// The same frames built plainly: Base64 into a std::string, a Boost.JSON payload document
// serialized, then the frame document holding it serialized.
void BM_Base64StreamReference(benchmark::State& state) {
    std::size_t frame_bytes = 0;
    // The stream id is parsed once, outside the loop, so its parsing is not timed.
    auto const id = uid("abcdefghijklmnopqrst");
    for (auto _ : state) {
        for (int i = 0; i < kItemsPerIteration; ++i) {
            // Copy-initializing a vector from the shared bytes gives each item its own fresh
            // buffer, like the service's producer.
            std::vector<std::uint8_t> bytes = chunk_bytes();
            json::object payload{{"type", "stream_data"},
                                 {"streamId", id.view()},
                                 {"data", rpc::base64_encode(bytes)}};
            json::object frame{{"type", "envelope"},
                               {"destination", "client"},
                               {"origin", "daemon"},
                               {"payload", json::serialize(payload)}};
            frame_bytes += json::serialize(frame).size();
        }
    }
    benchmark::DoNotOptimize(frame_bytes);
    state.counters["items"] = kItemsPerIteration;
}

// Copying the item bytes once: the floor of any encoding.
void BM_MemcpyReference(benchmark::State& state) {
    std::vector<std::uint8_t> target(kChunk);
    for (auto _ : state) {
        for (int i = 0; i < kItemsPerIteration; ++i) {
            // ClobberMemory after each copy keeps the compiler from merging or dropping the 256
            // copies into the same target.
            std::memcpy(target.data(), chunk_bytes().data(), kChunk);
            benchmark::ClobberMemory();
        }
    }
    state.counters["items"] = kItemsPerIteration;
}

// ---------------------------------------------------------------------------------------------
// Incoming uploads: a 64 KiB chunk as Base64 in a stream_data payload, escaped inside an envelope
// frame as a client builds it with Boost.JSON.

constexpr std::size_t kUploadChunk = 65536;

// Makes 65536 bytes from the same kind of generator as chunk_bytes but with another seed. They are
// encoded once with rpc::base64_encode and kept for the program's life. main uses this text's
// length for the Base64 decoding figures.
std::string const& upload_base64() {
    static auto const text = [] {
        std::vector<std::uint8_t> bytes(kUploadChunk);
        std::uint32_t x = 777;
        for (auto& v : bytes) {
            x = x * 1103515245 + 12345;
            v = static_cast<std::uint8_t>(x >> 16);
        }
        return rpc::base64_encode(bytes);
    }();
    return text;
}

// Built once, on first use. main calls it again for the frame size it prints, so the printed size
// is exactly that of the frame the benchmarks decode.
std::string const& upload_frame() {
    static auto const frame = [] {
        json::object payload{
            {"type", "stream_data"}, {"streamId", "out"}, {"data", upload_base64()}};
        json::object envelope{{"type", "envelope"},
                              {"destination", "abcdefghijklmnopqrst"},
                              {"origin", "bench-client"},
                              {"payload", json::serialize(payload)}};
        return json::serialize(envelope);
    }();
    return frame;
}

// Decodes the same frame in every iteration with the given decoder and sums the payload sizes. The
// decoder's result is dereferenced unchecked, and std::get throws if the message is not an
// Envelope. items is 1, one frame per iteration.
template <class Decode>
void decode_frames(benchmark::State& state, Decode decode) {
    std::string const& frame = upload_frame();
    std::size_t payload_bytes = 0;
    for (auto _ : state) {
        auto message = decode(frame);
        payload_bytes += std::get<rpc::Envelope>(*message).payload.size();
    }
    benchmark::DoNotOptimize(payload_bytes);
    state.counters["items"] = 1;
}

void BM_UploadFrameDecode(benchmark::State& state) {
    decode_frames(state, [](std::string_view t) { return rpc::decode_transport_message(t); });
}

// The full JSON parser and reader that the fast path falls back to.
void BM_UploadFrameDecodeFullParser(benchmark::State& state) {
    decode_frames(state,
                  [](std::string_view t) { return rpc::detail::decode_transport_message_full(t); });
}

// One decode of the upload's Base64 text per iteration. The decoded sizes are summed only to keep
// the calls from being dropped, and the result is dereferenced unchecked.
template <class Decode>
void decode_base64_chunks(benchmark::State& state, Decode decode) {
    std::string const& text = upload_base64();
    std::size_t bytes = 0;
    for (auto _ : state) bytes += decode(text)->size();
    benchmark::DoNotOptimize(bytes);
    state.counters["items"] = 1;
}

void BM_Base64Decode(benchmark::State& state) {
    decode_base64_chunks(state, [](std::string_view t) { return rpc::base64_decode(t); });
}

void BM_Base64DecodeScalar(benchmark::State& state) {
    decode_base64_chunks(state,
                         [](std::string_view t) { return rpc::detail::base64_decode_scalar(t); });
}

// Encoding one 8192-byte chunk of a download into a buffer, with the encoder of each instruction
// set.
void encode_base64_chunks(benchmark::State& state, wire::Base64Simd widest) {
    // The output buffer is sized once from base64_encoded_size and the encoder writes into it in
    // place, so allocation stays out of the timing. widest names the instruction set whose encoder
    // is used.
    auto const& bytes = chunk_bytes();
    std::string text(rpc::base64_encoded_size(bytes.size()), '\0');
    for (auto _ : state) {
        wire::base64_encode_using(bytes, text.data(), widest);
        benchmark::ClobberMemory();
    }
    state.counters["items"] = 1;
}

// The three encoder benchmarks differ only in the instruction set passed. main compares the AVX2
// figure with the other two.
void BM_Base64EncodeAvx2(benchmark::State& state) {
    encode_base64_chunks(state, wire::Base64Simd::Avx2);
}

void BM_Base64EncodeSsse3(benchmark::State& state) {
    encode_base64_chunks(state, wire::Base64Simd::Ssse3);
}

void BM_Base64EncodeScalar(benchmark::State& state) {
    encode_base64_chunks(state, wire::Base64Simd::None);
}

// The whole work of one incoming upload frame up to the chunk's bytes: the frame, its payload and
// the Base64 data.
template <class DecodeFrame, class DecodeBase64>
void upload_to_bytes(benchmark::State& state, DecodeFrame decode_frame,
                     DecodeBase64 decode_base64) {
    // Each iteration takes the whole path: frame to envelope, payload to an rpc message,
    // StreamData's data as a JSON string, and that string's Base64 decoded to bytes. std::get
    // throws if a step yields another kind of message.
    std::string const& frame = upload_frame();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto message = decode_frame(frame);
        auto rpc = rpc::decode_rpc_message(std::get<rpc::Envelope>(*message).payload);
        auto const& data = std::get<rpc::StreamData>(*rpc).data.as_string();
        bytes += decode_base64(std::string_view{data.data(), data.size()})->size();
    }
    benchmark::DoNotOptimize(bytes);
    state.counters["items"] = 1;
}

// This pairing, fast frame decoder and rpc::base64_decode, is the first figure main prints for the
// upload path.
void BM_UploadFrameToBytes(benchmark::State& state) {
    upload_to_bytes(
        state, [](std::string_view t) { return rpc::decode_transport_message(t); },
        [](std::string_view t) { return rpc::base64_decode(t); });
}

// The same path through decode_transport_message_full and the scalar Base64 decoder. main prints
// the ratio of the two.
void BM_UploadFrameToBytesBefore(benchmark::State& state) {
    upload_to_bytes(
        state, [](std::string_view t) { return rpc::detail::decode_transport_message_full(t); },
        [](std::string_view t) { return rpc::detail::base64_decode_scalar(t); });
}

// Copying the frame text once: the floor of any decoding.
void BM_UploadFrameMemcpy(benchmark::State& state) {
    // The target is allocated once, outside the loop, so only the copy of the frame is timed.
    std::string const& frame = upload_frame();
    std::string target(frame.size(), '\0');
    for (auto _ : state) {
        std::memcpy(target.data(), frame.data(), frame.size());
        benchmark::ClobberMemory();
    }
    state.counters["items"] = 1;
}

// The payload of one call whose "args" has 100,000 distinct members (1.3 MB): a decoder that
// checks member names against each other pairwise takes seconds for it.
constexpr int kManyArgs = 100000;
// Keys are "key" plus a seven-digit zero-padded index, so all 100,000 names are distinct. reserve
// sizes the object once, up front. The text is built once and shared by the two benchmarks below.
std::string const& many_args_payload() {
    static std::string const payload = [] {
        json::object args;
        args.reserve(kManyArgs);
        for (int i = 0; i < kManyArgs; ++i) args[fmt::format("key{:07}", i)] = i;
        json::object call{{"type", "call"},
                          {"requestId", "r1"},
                          {"service", "zelko.api.FsApi"},
                          {"method", "getGreeting"},
                          {"args", std::move(args)}};
        return json::serialize(call);
    }();
    return payload;
}

void BM_DecodeCallWithManyArgs(benchmark::State& state) {
    auto const& payload = many_args_payload();
    for (auto _ : state) {
        // A failed decode marks the run with an error instead of silently timing a fast failure.
        auto message = rpc::decode_rpc_message(payload);
        if (!message) state.SkipWithError("the call did not decode");
        benchmark::DoNotOptimize(message);
    }
    state.counters["items"] = 1;
}

// Boost.JSON's own parser on the same text: what any decoder of it costs at least.
void BM_DecodeCallWithManyArgsParseOnly(benchmark::State& state) {
    auto const& payload = many_args_payload();
    // The parsed value goes to DoNotOptimize so the parse cannot be dropped.
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(payload));
    state.counters["items"] = 1;
}

// The registered names are the keys main looks up in the summary, so renaming one of these
// functions drops its line or turns a ratio into 0. Units change only the console output; the
// summary works from seconds.
BENCHMARK(BM_SmallCalls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallCallsReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Stream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64StreamReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadFrameDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UploadFrameDecodeFullParser)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UploadFrameMemcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Base64DecodeScalar)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Base64EncodeAvx2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Base64EncodeSsse3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Base64EncodeScalar)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UploadFrameToBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UploadFrameToBytesBefore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeCallWithManyArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeCallWithManyArgsParseOnly)->Unit(benchmark::kMillisecond);

// Keeps the runs so that the summary can put each figure beside its reference.
class SummaryReporter final : public benchmark::ConsoleReporter {
public:
    // Both figures stay 0 for a benchmark that did not run; the summary checks for this before
    // printing.
    struct Figures {
        double items_per_second = 0;  // from real time
        double cpu_seconds_per_item = 0;
    };
    std::map<std::string, Figures> figures;

    // Prints through the console reporter first, then records one entry per benchmark name; with
    // repetitions, the last run of a name wins. Aggregates and runs with no iterations are
    // skipped. Items are the "items" counter times the iterations. For example, 100 iterations of
    // BM_SmallCalls at 256 are 25,600 calls, and over 0.5 s of real time that is 51,200 calls/s.
    // at() requires every benchmark to set "items".
    void ReportRuns(std::vector<Run> const& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (auto const& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            double const items =
                run.counters.at("items").value * static_cast<double>(run.iterations);
            figures[run.benchmark_name()] = {items / run.real_accumulated_time,
                                             run.cpu_accumulated_time / items};
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Initialize consumes the benchmark library's own flags, such as a filter. Benchmarks filtered
    // out get zero figures from get below, and each summary block prints only when its main figure
    // is above 0.
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto const& f = reporter.figures;
    auto const get = [&](std::string const& name) {
        auto it = f.find(name);
        return it == f.end() ? SummaryReporter::Figures{} : it->second;
    };
    auto const calls = get("BM_SmallCalls");
    auto const calls_ref = get("BM_SmallCallsReference");
    auto const stream = get("BM_Base64Stream");
    auto const stream_ref = get("BM_Base64StreamReference");
    auto const memcpy_ref = get("BM_MemcpyReference");
    constexpr double kMiB = 1024.0 * 1024.0;
    // MB/s of item bytes, taking each item as 8192 bytes: 50,000 items/s is 409.6 MB/s. It fits
    // the stream, memcpy and encoder benchmarks, whose items are all one chunk.
    auto const mb_per_s = [](SummaryReporter::Figures const& x) {
        return x.items_per_second * kChunk / 1e6;
    };
    // CPU milliseconds per MiB. A MiB is 128 items of 8192 bytes, so 2 microseconds of CPU per
    // item gives 2e-6 * 128 * 1e3 = 0.256 ms/MiB.
    auto const cpu_ms_per_mib = [&](SummaryReporter::Figures const& x) {
        return x.cpu_seconds_per_item * (kMiB / kChunk) * 1e3;
    };
    fmt::print("\n== summary (one thread, in-memory queues)\n");
    // The ratio divides the executor's calls per second by the reference's. Below 1 means the
    // executor path does fewer calls per second than the bare JSON work, and a reference that did
    // not run gives 0.
    if (calls.items_per_second > 0) {
        fmt::print(
            "small calls through the executor: {:.0f} calls/s, CPU {:.2f} us/call\n"
            "  reference, Boost.JSON parse and serialize of the same call and reply: {:.0f} "
            "calls/s, CPU {:.2f} us/call; ratio {:.2f}\n",
            calls.items_per_second, calls.cpu_seconds_per_item * 1e6, calls_ref.items_per_second,
            calls_ref.cpu_seconds_per_item * 1e6,
            calls_ref.items_per_second > 0 ? calls.items_per_second / calls_ref.items_per_second
                                           : 0);
    }
    // The ratio compares item rates of the executor stream and its reference. The memcpy line
    // gives the floor, with no ratio.
    if (stream.items_per_second > 0) {
        fmt::print(
            "8192-byte Base64 items to the client, encoded to frame text: {:.0f} MB/s of item "
            "bytes, CPU {:.3f} ms/MiB\n"
            "  reference, Base64 then Boost.JSON serialize of payload and frame: {:.0f} MB/s, CPU "
            "{:.3f} ms/MiB; ratio {:.2f}\n"
            "  reference, memcpy of the item bytes: {:.0f} MB/s, CPU {:.3f} ms/MiB\n",
            mb_per_s(stream), cpu_ms_per_mib(stream), mb_per_s(stream_ref),
            cpu_ms_per_mib(stream_ref),
            stream_ref.items_per_second > 0 ? stream.items_per_second / stream_ref.items_per_second
                                            : 0,
            mb_per_s(memcpy_ref), cpu_ms_per_mib(memcpy_ref));
    }
    // Decoding figures in MB/s of the text decoded (frame or Base64), ratios against the
    // reference measured in the same run.
    auto const text_mb_per_s = [](SummaryReporter::Figures const& x, std::size_t bytes) {
        // Items per second times the bytes of one item: the frame length for frame decoding, the
        // Base64 length for Base64 decoding, and 65536 chunk bytes for the whole upload path.
        return x.items_per_second * static_cast<double>(bytes) / 1e6;
    };
    // Gives 0 instead of dividing by zero when the reference benchmark did not run.
    auto const ratio = [](SummaryReporter::Figures const& x, SummaryReporter::Figures const& y) {
        return y.items_per_second > 0 ? x.items_per_second / y.items_per_second : 0;
    };
    auto const frame_decode = get("BM_UploadFrameDecode");
    auto const frame_full = get("BM_UploadFrameDecodeFullParser");
    auto const frame_memcpy = get("BM_UploadFrameMemcpy");
    auto const b64 = get("BM_Base64Decode");
    auto const b64_scalar = get("BM_Base64DecodeScalar");
    auto const upload = get("BM_UploadFrameToBytes");
    auto const upload_before = get("BM_UploadFrameToBytesBefore");
    // Both sizes come from the same static text the benchmarks decode.
    std::size_t const frame_size = upload_frame().size();
    std::size_t const base64_size = upload_base64().size();
    if (frame_decode.items_per_second > 0) {
        // 1e6 divided by items per second is wall-clock microseconds per item: 20,000 frames/s is
        // 50 us per frame.
        fmt::print(
            "upload frame ({} bytes, a 64 KiB chunk as Base64 in an escaped payload) to its "
            "envelope: {:.0f} MB/s, {:.1f} us/frame\n"
            "  reference, the full JSON parser path: {:.0f} MB/s, {:.1f} us/frame; ratio {:.2f}\n"
            "  reference, memcpy of the frame: {:.0f} MB/s\n",
            frame_size, text_mb_per_s(frame_decode, frame_size),
            1e6 / frame_decode.items_per_second, text_mb_per_s(frame_full, frame_size),
            1e6 / frame_full.items_per_second, ratio(frame_decode, frame_full),
            text_mb_per_s(frame_memcpy, frame_size));
    }
    if (b64.items_per_second > 0) {
        fmt::print(
            "Base64 decoding of 64 KiB ({} characters): {:.0f} MB/s of text, {:.1f} us\n"
            "  reference, the scalar decoder: {:.0f} MB/s, {:.1f} us; ratio {:.2f}\n",
            base64_size, text_mb_per_s(b64, base64_size), 1e6 / b64.items_per_second,
            text_mb_per_s(b64_scalar, base64_size), 1e6 / b64_scalar.items_per_second,
            ratio(b64, b64_scalar));
    }
    auto const encode_avx2 = get("BM_Base64EncodeAvx2");
    auto const encode_ssse3 = get("BM_Base64EncodeSsse3");
    auto const encode_scalar = get("BM_Base64EncodeScalar");
    // Both ratios put AVX2 on top, so a value above 1 means the AVX2 encoder handles more chunks
    // per second than the other.
    if (encode_avx2.items_per_second > 0) {
        fmt::print(
            "Base64 encoding of an 8192-byte chunk, AVX2 encoder: {:.0f} MB/s of input bytes, "
            "{:.2f} us\n"
            "  reference, the SSSE3 encoder: {:.0f} MB/s, {:.2f} us; ratio {:.2f}\n"
            "  reference, the scalar encoder: {:.0f} MB/s, {:.2f} us; ratio {:.2f}\n",
            mb_per_s(encode_avx2), 1e6 / encode_avx2.items_per_second, mb_per_s(encode_ssse3),
            1e6 / encode_ssse3.items_per_second, ratio(encode_avx2, encode_ssse3),
            mb_per_s(encode_scalar), 1e6 / encode_scalar.items_per_second,
            ratio(encode_avx2, encode_scalar));
    }
    // Here MB/s counts decoded chunk bytes, not frame text, so the figure is comparable with the
    // download figures above.
    if (upload.items_per_second > 0) {
        fmt::print(
            "upload frame to chunk bytes (frame, payload, Base64): {:.0f} MB/s of chunk bytes, "
            "{:.1f} us/frame\n"
            "  reference, full parser path and scalar Base64: {:.0f} MB/s, {:.1f} us/frame; "
            "ratio {:.2f}\n",
            text_mb_per_s(upload, kUploadChunk), 1e6 / upload.items_per_second,
            text_mb_per_s(upload_before, kUploadChunk), 1e6 / upload_before.items_per_second,
            ratio(upload, upload_before));
    }
    auto const many = get("BM_DecodeCallWithManyArgs");
    auto const many_parse = get("BM_DecodeCallWithManyArgsParseOnly");
    // One payload is decoded per iteration, so 1e3 divided by items per second is milliseconds per
    // decode.
    if (many.items_per_second > 0) {
        fmt::print(
            "decoding a call whose args has {} members: {:.1f} ms\n"
            "  reference, parsing the same text with Boost.JSON alone: {:.1f} ms; ratio {:.2f}\n",
            kManyArgs, 1e3 / many.items_per_second, 1e3 / many_parse.items_per_second,
            ratio(many, many_parse));
    }
    // Shutdown comes after the summary, once no reporter or benchmark state is needed.
    benchmark::Shutdown();
    return 0;
}
