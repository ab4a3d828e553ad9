// A stand-in for the desktop process in the single-instance tests. The first one started becomes the
// running instance: it prints "primary", waits for one hand-over (at most ten seconds), runs the
// deep-link pass on it as the desktop does, prints what it received and ends. A later one hands its
// launch over and ends with 0, as a second desktop launch does.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/folders/folders.hpp"
#include "framework/plugins/deep_link/deep_link.hpp"
#include "framework/plugins/single_instance/single_instance.hpp"

using namespace ombrix;
using namespace ombrix::plugins;

int main(int argc, char** argv) {
    auto folder = folders::runtime_folder();
    if (!folder) {
        std::cerr << folder.error() << "\n";
        return 1;
    }
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<single_instance::Launch> received;
    auto instance = single_instance::SingleInstance::start(*folder, single_instance::current_launch(argc, argv),
                                                           [&](single_instance::Launch launch) {
                                                               std::lock_guard lock(mutex);
                                                               received = std::move(launch);
                                                               arrived.notify_all();
                                                           });
    if (!instance) {
        std::cerr << instance.error() << "\n";
        return 1;
    }
    if (!*instance) {
        std::cout << "handed over" << std::endl;
        return 0;
    }
    std::cout << "primary" << std::endl;
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, std::chrono::seconds(10), [&] { return received.has_value(); })) return 3;

    deep_link::DeepLinks links({"ombrix"});
    if (auto payload = links.on_second_instance(received->args))
        std::cout << "event " << deep_link::kNewUrlEvent << " " << payload->dump() << "\n";
    std::cout << "args " << nlohmann::json(received->args).dump() << "\n";
    std::cout << "cwd " << received->cwd << std::endl;
    return 0;
}
