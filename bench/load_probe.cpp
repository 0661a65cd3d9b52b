// What hostile or broken clients can make the daemon hold: each load runs against a fresh daemon,
// and the probe prints the daemon's resident memory, threads and descriptors when idle (after one
// ordinary call), at the peak of the load, and once the load's clients have gone and the daemon
// has gone quiet.
//   load_probe <server binary> [load...]
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/process_figures.hpp"
#include "support/rpc_client.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace json = boost::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using e2e::cpu_ticks;
using e2e::status_field;
using e2e::wait_until_quiet;

// One moment of the daemon, read from the /proc entries of its pid. rss_kib keeps the unit of the
// status field it comes from, which is why mb() converts from KiB.
struct Snapshot {
    std::size_t rss_kib = 0;
    int threads = 0;
    int fds = 0;
};

// Counts the entries of /proc/<pid>/fd, one per open descriptor. Errors go to ec instead of
// throwing. If the directory cannot be opened, the loop never runs and 0 comes back. An error part
// way through stops the count at what was seen so far.
int count_fds(pid_t pid) {
    std::error_code ec;
    int n = 0;
    for (auto it = stdfs::directory_iterator{"/proc/" + std::to_string(pid) + "/fd", ec};
         !ec && it != stdfs::directory_iterator{}; it.increment(ec)) {
        ++n;
    }
    return n;
}

// Resident memory, thread count and descriptor count are read one after the other, so the three
// figures are close in time but not taken at the same instant.
Snapshot snapshot(pid_t pid) {
    return {status_field(pid, "VmRSS"), static_cast<int>(status_field(pid, "Threads")),
            count_fds(pid)};
}

// Samples threads and descriptors every 20 ms while a load runs; the memory peak is VmHWM.
class Sampler {
public:
    // The sampling thread starts inside the constructor and at once reads stop_, threads_ and
    // fds_. This works only because thread_ is declared after those members, so they are
    // initialized before the thread exists. Moving thread_ above them would let the thread touch
    // atomics that are not yet constructed.
    explicit Sampler(pid_t pid)
        : pid_(pid), thread_([this] {
              while (!stop_) {
                  auto const now = snapshot(pid_);
                  // These are running maxima. Only this thread writes threads_ and fds_, so the
                  // separate load and store cannot lose a larger value written by someone else.
                  threads_ = std::max(threads_.load(), now.threads);
                  fds_ = std::max(fds_.load(), now.fds);
                  // With 20 ms between samples, a rise in threads or descriptors that lasts less
                  // than that can fall between two samples and go unseen.
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    Sampler(Sampler const&) = delete;
    Sampler& operator=(Sampler const&) = delete;
    // A load that throws still ends the sampling thread.
    ~Sampler() {
        stop_ = true;
        // joinable() is false once stop() has joined, so the destructor joins only when stop() was
        // never reached.
        if (thread_.joinable()) thread_.join();
    }

    // Threads and descriptors come from the sampled maxima, but memory comes from VmHWM, the
    // kernel's high-water mark of resident memory over the daemon's whole life. The memory peak
    // therefore also covers the warm-up call and everything before sampling began. Call this at
    // most once, since it joins unconditionally.
    Snapshot stop() {
        stop_ = true;
        thread_.join();
        return {status_field(pid_, "VmHWM"), threads_, fds_};
    }

private:
    pid_t pid_;
    std::atomic<bool> stop_{false};
    std::atomic<int> threads_{0};
    std::atomic<int> fds_{0};
    std::thread thread_;
};

// Encodes a path as the daemon's path object. The root is always written as "/" and the components
// are the parts after it, so /tmp/d/listing becomes ["tmp","d","listing"]. Only absolute paths are
// meant to pass through here.
json::object path_json(stdfs::path const& path) {
    json::array components;
    for (auto const& part : path.relative_path()) components.emplace_back(part.string());
    return {{"root", {{"type", "/"}}}, {"components", components}};
}

// The frame of one RPC message from the client's route to the daemon.
std::string frame(json::object const& message) {
    // The message is serialized first and carried as a JSON string, so its text appears escaped
    // inside the outer frame. The route uses the same two names that the RpcClient instances below
    // are built with.
    json::object envelope{{"type", "envelope"},
                          {"destination", "e2e"},
                          {"origin", "probe"},
                          {"payload", json::serialize(message)}};
    return json::serialize(envelope);
}

// Builds a call to the file service for the loads that write raw frames, because they send many
// calls without waiting for answers. args is taken by value and moved into the object.
json::object call(std::string const& id, std::string const& method, json::object args) {
    return {{"type", "call"},
            {"requestId", id},
            {"service", "zelko.api.FsApi"},
            {"method", method},
            {"args", std::move(args)}};
}

// These files are created once in main and shared by every load. locked_file is not created there;
// each load that needs it creates it through open with O_CREAT.
struct Fixture {
    stdfs::path dir;
    stdfs::path listing_dir;
    stdfs::path big_file;
    stdfs::path locked_file;
    stdfs::path fifo;
};

// A load: what it does with the daemon at `port` while the sampler runs. It returns a note, and
// its clients are gone when it returns.
using Load = std::function<std::string(e2e::ServerProcess&, Fixture const&)>;

// Pipelines listDirectory calls on one connection and never reads a reply, so answers pile up in
// the daemon. A false return from try_send_text, given 3 s per frame, ends the loop. sent
// therefore counts the frames that went out before the first one that did not.
std::string unread_listings(e2e::ServerProcess& server, Fixture const& f) {
    auto client = e2e::WsClient::connect(server.port());
    int sent = 0;
    auto const args = json::object{{"path", path_json(f.listing_dir)}, {"withAttrs", false}};
    for (; sent < 5000; ++sent) {
        if (!client->try_send_text(frame(call("r" + std::to_string(sent), "listDirectory", args)),
                                   3s)) {
            break;
        }
    }
    (void)wait_until_quiet(server.pid(), 30s);
    return "calls the daemon took before it stopped reading: " + std::to_string(sent);
}

std::string long_method_names(e2e::ServerProcess& server, Fixture const&) {
    auto client = e2e::WsClient::connect(server.port());
    // 1 << 20 is 1,048,576 characters, so each frame carries more than 1 MiB of method name. If
    // all 400 frames are taken, that is over 400 MiB of text.
    std::string const name(1 << 20, 'm');
    int sent = 0;
    for (; sent < 400; ++sent) {
        json::object message{{"type", "call"},
                             {"requestId", "r" + std::to_string(sent)},
                             {"service", "zelko.api.FsApi"},
                             {"method", name},
                             {"args", json::object{}}};
        if (!client->try_send_text(frame(message), 3s)) break;
    }
    (void)wait_until_quiet(server.pid(), 30s);
    return "calls the daemon took before it stopped reading: " + std::to_string(sent);
}

// Opens 200 readFile streams of the 16 MiB file and waits for each call's reply, but never grants
// credit. A reply missing for 5 s ends the load at once with a note, skipping the wait for quiet.
// answered counts replies whose result is set.
std::string reads_without_credit(e2e::ServerProcess& server, Fixture const& f) {
    e2e::RpcClient client{e2e::WsClient::connect(server.port()), "probe", "e2e"};
    int answered = 0;
    for (int i = 0; i < 200; ++i) {
        auto id =
            client.call("zelko.api.FsApi", "readFile",
                        {{"path", path_json(f.big_file)}, {"byteStream", "s" + std::to_string(i)}});
        try {
            if (client.reply(id, 5000ms).result) ++answered;
        } catch (std::exception const&) {
            return "call " + std::to_string(i) + " got no answer in 5 s";
        }
    }
    (void)wait_until_quiet(server.pid(), 30s);
    return "streams opened: " + std::to_string(answered);
}

std::string upload_before_the_lock(e2e::ServerProcess& server, Fixture const& f) {
    // The probe takes an exclusive flock on the target before the writeFile call goes out and
    // holds it to the end. The upload and all its chunks therefore arrive while the file stays
    // locked.
    int const lock = ::open(f.locked_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ::flock(lock, LOCK_EX);
    auto client = e2e::WsClient::connect(server.port());
    (void)client->try_send_text(frame(call("w", "writeFile",
                                           {{"path", path_json(f.locked_file)},
                                            {"byteStream", "u"},
                                            {"expectedHash", nullptr},
                                            {"openMode", "Create"},
                                            {"completion", "c"}})),
                                3s);
    // Each 4 Base64 characters stand for 3 bytes. If all 100 chunks are taken, that comes to 400
    // MiB of text.
    std::string const chunk(4 << 20, 'A');  // 4 MiB of Base64 text (3 MiB of bytes)
    int sent = 0;
    for (; sent < 100; ++sent) {
        json::object data{{"type", "stream_data"}, {"streamId", "u"}, {"data", chunk}};
        if (!client->try_send_text(frame(data), 3s)) break;
    }
    (void)wait_until_quiet(server.pid(), 30s);
    // The connection closes while the lock is still held; only after that is the lock released.
    client.reset();
    ::close(lock);
    return "chunks of 4 MiB the daemon took before it stopped reading: " + std::to_string(sent);
}

// Five connections each send 60 writeFile calls on the locked file. The request, stream and
// completion ids restart at 0 on each connection, so they are unique only within a connection.
// Failed sends are ignored.
std::string writers_waiting_for_a_lock(e2e::ServerProcess& server, Fixture const& f) {
    int const lock = ::open(f.locked_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ::flock(lock, LOCK_EX);
    std::vector<std::unique_ptr<e2e::WsClient>> clients;
    for (int c = 0; c < 5; ++c) {
        clients.push_back(e2e::WsClient::connect(server.port()));
        for (int i = 0; i < 60; ++i) {
            auto const n = std::to_string(i);
            (void)clients.back()->try_send_text(frame(call("w" + n, "writeFile",
                                                           {{"path", path_json(f.locked_file)},
                                                            {"byteStream", "u" + n},
                                                            {"expectedHash", nullptr},
                                                            {"openMode", "Create"},
                                                            {"completion", "c" + n}})),
                                                3s);
        }
    }
    // Two seconds let the daemon take up the 300 calls. The clients then disconnect while the lock
    // is still held, and the lock is released last.
    std::this_thread::sleep_for(2s);
    clients.clear();
    ::close(lock);
    return "300 writers on 5 connections";
}

// Leaves 16 fileHash calls on a writerless FIFO pending on one connection. After 500 ms, a second
// connection times an ordinary listDirectory. The note gives that latency in milliseconds, or says
// no answer came within 5 s.
std::string fifo_without_writer(e2e::ServerProcess& server, Fixture const& f) {
    auto waiting = e2e::WsClient::connect(server.port());
    for (int i = 0; i < 16; ++i) {
        (void)waiting->try_send_text(
            frame(call("h" + std::to_string(i), "fileHash", {{"path", path_json(f.fifo)}})), 3s);
    }
    std::this_thread::sleep_for(500ms);
    e2e::RpcClient other{e2e::WsClient::connect(server.port()), "probe", "e2e"};
    auto const start = std::chrono::steady_clock::now();
    std::string note;
    try {
        auto id = other.call("zelko.api.FsApi", "listDirectory",
                             {{"path", path_json(f.listing_dir)}, {"withAttrs", false}});
        (void)other.reply(id, 5000ms);
        auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        note = "another client's listDirectory answered in " + std::to_string(ms) + " ms";
    } catch (std::exception const&) {
        note = "another client's listDirectory got no answer in 5 s";
    }
    waiting.reset();
    // A writer that comes and goes lets whatever still waits on the FIFO end.
    int const writer = ::open(f.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // Opening a FIFO for writing with O_NONBLOCK fails when no reader has it open. A negative
    // descriptor here therefore means nothing was waiting, and there is nothing to close.
    if (writer >= 0) ::close(writer);
    return note;
}

// /dev/zero never reaches end of file, so the hash is cancelled after 1 s and the connection drops
// at the end of the block. After a further 2 s, the daemon's CPU ticks are measured over 2 s and
// turned into a share of one core. At 100 ticks per second and 50 ticks used, 100 * 50 / (2 * 100)
// gives 25%. The division is integer, so fractions are dropped.
std::string hash_of_an_endless_device(e2e::ServerProcess& server, Fixture const&) {
    {
        e2e::RpcClient client{e2e::WsClient::connect(server.port()), "probe", "e2e"};
        auto id = client.call("zelko.api.FsApi", "fileHash", {{"path", path_json("/dev/zero")}});
        std::this_thread::sleep_for(1s);
        client.cancel(id);
        std::this_thread::sleep_for(200ms);
    }
    std::this_thread::sleep_for(2s);
    auto const before = cpu_ticks(server.pid());
    std::this_thread::sleep_for(2s);
    auto const used = cpu_ticks(server.pid()) - before;
    long const hz = ::sysconf(_SC_CLK_TCK);
    return "CPU used in the 2 s after cancel and disconnect: " +
           std::to_string(100 * used / (2 * static_cast<unsigned long long>(hz))) + "% of a core";
}

// name selects the load on the command line; what is printed above its figures.
struct NamedLoad {
    char const* name;
    char const* what;
    Load run;
};

// Loads run in this order. main skips any whose name is not among the arguments, and runs all of
// them when none is given.
std::vector<NamedLoad> const kLoads = {
    {"listings", "5000 pipelined listDirectory calls (200 KB each), replies never read",
     unread_listings},
    {"method-names", "400 calls with a 1 MiB method name, replies never read", long_method_names},
    {"reads", "200 readFile streams of a 16 MiB file, never given credit", reads_without_credit},
    {"upload", "writeFile on a locked file, 100 chunks of 4 MiB sent without credit",
     upload_before_the_lock},
    {"lock-waiters", "300 writeFile calls waiting for a file's lock", writers_waiting_for_a_lock},
    {"fifo", "16 fileHash calls on a FIFO without a writer, then another client's call",
     fifo_without_writer},
    {"zero", "fileHash of /dev/zero, cancelled after 1 s, client gone", hash_of_an_endless_device},
};

// Converts KiB to decimal megabytes with one decimal place: 2048 KiB is 2,097,152 bytes, printed
// as "2.1 MB".
std::string mb(std::size_t kib) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(kib) * 1024 / 1e6);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    // Without a server binary there is nothing to start; exit code 2 marks the usage error.
    if (argc < 2) {
        std::cerr << "usage: load_probe <server binary> [load...]\n";
        return 2;
    }
    stdfs::path const binary = argv[1];
    // The remaining arguments name the loads to run; a name that matches no load is ignored.
    std::vector<std::string> chosen(argv + 2, argv + argc);

    Fixture f;
    // The directory name carries the probe's pid, so two probes running at once do not share
    // fixtures.
    f.dir = stdfs::temp_directory_path() / ("vekhost-loads-" + std::to_string(::getpid()));
    stdfs::create_directories(f.dir / "listing");
    f.listing_dir = f.dir / "listing";
    // Creates 2000 empty files whose names are 80 'n' characters plus the index. This makes
    // listDirectory's reply large without any file content.
    for (int i = 0; i < 2000; ++i) {
        std::ofstream{f.listing_dir / (std::string(80, 'n') + std::to_string(i))};
    }
    f.big_file = f.dir / "big";
    {
        std::ofstream out{f.big_file, std::ios::binary};
        // Sixteen blocks of 1 MiB make the 16 MiB file that the read streams open.
        std::string const block(1 << 20, 'b');
        for (int i = 0; i < 16; ++i) out << block;
    }
    f.locked_file = f.dir / "locked";
    // The FIFO is only created; nothing here opens it for writing, so a plain open for reading
    // waits for a writer.
    f.fifo = f.dir / "fifo";
    ::mkfifo(f.fifo.c_str(), 0600);

    for (auto const& load : kLoads) {
        if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), load.name) == chosen.end()) {
            continue;
        }
        // Each load gets a fresh daemon, so one load's leftovers never appear in the next load's
        // figures.
        auto server = e2e::ServerProcess::start({.binary = binary});
        {
            // One ordinary call is made before the idle snapshot. Whatever a first call sets up
            // then counts as idle rather than as load.
            e2e::RpcClient warm_up{e2e::WsClient::connect(server->port()), "probe", "e2e"};
            (void)warm_up.invoke("zelko.api.FsApi", "listDirectory",
                                 {{"path", path_json(f.listing_dir)}, {"withAttrs", false}});
        }
        (void)wait_until_quiet(server->pid(), 30s);
        auto const idle = snapshot(server->pid());
        // The sampler starts after the idle snapshot and just before the load, so its thread and
        // descriptor maxima cover the load alone.
        Sampler sampler{server->pid()};
        std::string note;
        try {
            note = load.run(*server, f);
        } catch (std::exception const& e) {
            note = std::string{"load failed: "} + e.what();
        }
        // Sampling ends before the wait for quiet, so the peak covers the load and not the drain
        // that follows it.
        auto const peak = sampler.stop();
        // Waits up to 20 s. A daemon still busy after that has its figures marked "(still busy)".
        bool const quiet = wait_until_quiet(server->pid(), 20s);
        auto const after = snapshot(server->pid());
        std::cout << load.name << ": " << load.what << "\n"
                  << "  RSS idle " << mb(idle.rss_kib) << ", peak " << mb(peak.rss_kib)
                  << ", after " << mb(after.rss_kib) << (quiet ? "" : " (still busy)") << "\n"
                  << "  threads idle " << idle.threads << ", peak " << peak.threads << ", after "
                  << after.threads << "; descriptors idle " << idle.fds << ", peak " << peak.fds
                  << ", after " << after.fds << "\n"
                  << "  " << note << "\n";
        // Closes the daemon's standard input and gives it 10 s to exit. A daemon that stays longer
        // is only reported, and the next load goes on.
        server->close_stdin();
        if (!server->wait_exit(10s)) std::cout << "  the daemon did not stop within 10 s\n";
    }
    std::error_code ec;
    // The error code keeps a failed cleanup from throwing on the way out.
    stdfs::remove_all(f.dir, ec);
    return 0;
}
