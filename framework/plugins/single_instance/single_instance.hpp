#pragma once
// One desktop instance per user. The first process takes an exclusive lock in the private per-user
// runtime folder and listens on a Unix socket beside it; a later launch finds the lock taken, hands its
// arguments and working folder over the socket and ends. Both ends check that the peer runs as the
// same user, so no other account can inject a launch or receive one.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/folders/files.hpp"
#include "base/process/unique_fd.hpp"
#include "base/result.hpp"

namespace ombrix::plugins::single_instance {

inline constexpr std::string_view kLockName = "studio.ombrix-single-instance.lock";
inline constexpr std::string_view kSocketName = "studio.ombrix-single-instance.sock";

// A launch as the running instance receives it: the arguments with the program path first, and the
// launch's working folder.
struct Launch {
    std::vector<std::string> args;
    std::string cwd;
    friend bool operator==(const Launch&, const Launch&) = default;
};

// The wire form: a count, then each text as a 32-bit length and its bytes, the working folder last.
// Texts are bytes, so arguments that are not UTF-8 pass unchanged.
std::string encode(const Launch& launch);
Result<Launch> decode(std::string_view bytes);

// This launch, from the process's own arguments and working folder.
Launch current_launch(int argc, char** argv);

using Callback = std::function<void(Launch)>;

// The listening end, owned by the first instance. Peers are served side by side, each within a short
// limit, so a silent one delays nobody. The callback runs on one of the listener's threads, one call
// at a time.
class Listener {
public:
    // Listens on the socket path with mode 0600, replacing a stale socket left there.
    static Result<std::unique_ptr<Listener>> create(const std::filesystem::path& socket, Callback callback);
    // Stops the thread and removes the socket.
    ~Listener();

    const std::filesystem::path& socket() const { return m_socket; }

private:
    Listener(std::filesystem::path socket, UniqueFd fd, UniqueFd wake_read, UniqueFd wake_write, Callback callback);
    void serve();
    void serve_one(int connection);

    std::filesystem::path m_socket;
    UniqueFd m_fd, m_wake_read, m_wake_write;
    Callback m_callback;
    std::mutex m_callback_mutex;
    struct Peer {
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };
    std::vector<Peer> m_peers;  // touched by the listening thread, then by the destructor
    std::thread m_thread;
};

// Sends the launch to the listener at the socket and waits until it confirms receipt.
Status hand_over(const std::filesystem::path& socket, const Launch& launch);

// The first instance: the lock and the listener, held for the life of the process.
class SingleInstance {
public:
    // In the folder: when the lock is free, takes it and listens (answers the instance); when another
    // process holds it, hands the launch over and answers null, and the caller ends with exit code 0.
    static Result<std::unique_ptr<SingleInstance>> start(const std::filesystem::path& folder, const Launch& launch,
                                                         Callback on_second_instance);

private:
    SingleInstance(std::optional<folders::FileLock> lock, std::unique_ptr<Listener> listener)
        : m_lock(std::move(lock)), m_listener(std::move(listener)) {}
    std::optional<folders::FileLock> m_lock;
    std::unique_ptr<Listener> m_listener;
};

}  // namespace ombrix::plugins::single_instance
