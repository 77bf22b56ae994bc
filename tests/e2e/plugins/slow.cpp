// Test plug-in for concurrency and stopping:
//   "slow"        sleeps params.ms milliseconds (default 2000), answers {"slept":ms};
//   "rendezvous"  waits until params.n callers are inside at the same time (at
//                 most 10 s), answers {"met":true} or {"met":false}.
// Every other message is passed on.
#include <qir/plugin.h>

#include "params.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
long long g_inside = 0;
long long g_generation = 0;

}  // namespace

extern "C" int metaCall(value request, value* result) {
    if (!result)
        return 1;
    const value& req = request;
    const std::string name = req["funcname"];
    if (name == "slow") {
        long long ms = intParam(req, "ms", 2000);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        (*result)["slept"] = static_cast<_int>(ms);
        return 0;
    }
    if (name == "rendezvous") {
        long long n = intParam(req, "n", 2);
        std::unique_lock<std::mutex> lk(g_mu);
        long long gen = g_generation;
        if (++g_inside >= n) {
            g_inside = 0;
            ++g_generation;
            g_cv.notify_all();
        }
        bool met = g_cv.wait_for(lk, std::chrono::seconds(10), [&] { return g_generation != gen; });
        if (!met)
            --g_inside;
        (*result)["met"] = met;
        return 0;
    }
    return 1;
}
