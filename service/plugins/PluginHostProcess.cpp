#include "service/plugins/PluginHostProcess.h"

#include "service/session/ErrorCodes.h"
#include "service/plugins/PluginHostServer.h"

#include "mylib/MutexLock.h"
#include "mylib/myFormat.h"
#include "mylib/myLogManager.h"
#include "mylib/port.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;
using qir_code::kCallTimedOut;
using qir_code::kException;
using qir_code::kHandled;
using qir_code::kHostEnded;

// Hosts that end this often within kEndWindow are restarted only after a delay,
// which doubles up to kMaxBackoff until a host has lived kEndWindow.
const size_t kEndsBeforeBackoff = 3;
const std::chrono::seconds kEndWindow{10};
const std::chrono::seconds kMaxBackoff{60};
// Doubles with 17 significant digits as the default format, always in
// exponent form, so that each reads back as the very same double.
const char* const kTypedDoubleFormat = "%.16lE";
// A line of the host's output longer than this is logged in pieces.
const size_t kMaxOutputLine = 4096;

// The text form of a request member, as a fault would echo it.
std::string memberText(const value& msg, const char* name) {
    const value& v = msg;
    return static_cast<std::string>(v[name]);
}

// A channel that closes its descriptors when the last of its users lets go:
// over a socket (fd), or over pipes (readFd, writeFd).
std::shared_ptr<HostChannel> ownedChannel(int readFd, int writeFd = -1) {
    HostChannel* channel = writeFd < 0 ? new HostChannel(readFd) : new HostChannel(readFd, writeFd);
    return std::shared_ptr<HostChannel>(channel, [](HostChannel* c) {
        mylib::port::closeDescriptor(c->fd());
        if (c->writeFd() != c->fd()) {
            mylib::port::closeDescriptor(c->writeFd());
        }
        delete c;
    });
}

std::string describeCalls(const std::vector<std::string>& calls) {
    if (calls.empty()) {
        return "no call was running";
    }
    std::string text = mylib::format("%d call(s) lost:", static_cast<int>(calls.size()));
    for (const std::string& c : calls) {
        text.append(" ").append(c);
    }
    return text;
}

}  // namespace

PluginHostProcess::~PluginHostProcess() {
    stop();
    mylib::port::closeDescriptor(m_wake[0]);
    mylib::port::closeDescriptor(m_wake[1]);
}

void PluginHostProcess::start(const PluginHosting& hosting, const std::string& executable) {
    // Under the lock: a console line may already be calling.
    mylib::MutexLock lock(m_lock);
    m_hosting = hosting;
    m_executable = executable;
    if (!mylib::port::openPipe(m_wake, mylib::port::PipeWrite::NonBlocking) ||
        !mylib::port::setNonBlocking(m_wake[0])) {
        g_Log.Log(LLError, "",
                  mylib::format("Error:cannot supervise a plug-in host: %s",
                                std::string(std::strerror(errno))));
        return;
    }
    setState(State::Starting);
    m_supervisor = std::thread(&PluginHostProcess::supervise, this);
    const auto until = Clock::now() + std::chrono::seconds(m_hosting.waitSeconds);
    while (m_state == State::Starting) {
        if (m_stateChanged.waitUntil(m_lock, until) == std::cv_status::timeout) {
            break;
        }
    }
}

void PluginHostProcess::stop() {
    {
        mylib::MutexLock lock(m_lock);
        m_stopRequested = true;
        if (m_state != State::Stopped && m_state != State::NotStarted) {
            setState(State::Stopping);
        }
    }
    wake();
    if (m_supervisor.joinable()) {
        m_supervisor.join();
    }
}

void PluginHostProcess::abandon() {
    {
        mylib::MutexLock lock(m_lock);
        m_abandoned = true;
        if (m_killGeneration != m_generation) {
            m_killGeneration = m_generation;
            m_killReason = "the stop gave up on the calls running in it";
        }
    }
    stop();
}

std::vector<std::string> PluginHostProcess::modules() const {
    mylib::MutexLock lock(m_lock);
    return m_modules;
}

void PluginHostProcess::setState(State state) {
    m_state = state;
    m_stateChanged.notifyAll();
}

void PluginHostProcess::wake() {
    if (m_wake[1] >= 0) {
        const char byte = 1;
        ssize_t ignored = ::write(m_wake[1], &byte, 1);
        (void)ignored;
    }
}

void PluginHostProcess::requestKill(uint64_t generation, const std::string& reason) {
    if (m_killGeneration != generation) {
        m_killGeneration = generation;
        m_killReason = reason;
        wake();
    }
}

int PluginHostProcess::call(value msg, value* result) {
    // Service messages without a result (console lines, for instance) do not
    // wait for a host that is being started.
    const bool request = result != nullptr;
    std::string text;
    {
        // Every double in exponent form (5.0 as 5.0...E+00), so that the host reads
        // back the types this process parsed; the request's context is this
        // call's alone until the call returns.
        struct soap* ctx = msg.soap;
        const char* format = ctx != nullptr ? ctx->double_format : nullptr;
        if (ctx != nullptr) {
            ctx->double_format = kTypedDoubleFormat;
        }
        std::ostringstream out;
        out << msg;
        text = out.str();
        if (ctx != nullptr) {
            ctx->double_format = format;
        }
    }
    if (text.size() > HostChannel::kMaxPayload) {
        throw std::runtime_error("the request is larger than the plug-in host can take");
    }
    PendingCall pending;
    pending.funcname = memberText(msg, "funcname");
    pending.taskid = memberText(msg, "taskid");
    std::shared_ptr<HostChannel> slot;
    const auto until = Clock::now() + std::chrono::seconds(m_hosting.waitSeconds);
    // The host for which this caller could not open a slot (0: none).
    uint64_t openFailed = 0;
    for (;;) {
        std::shared_ptr<HostChannel> opener;
        uint64_t generation = 0;
        {
            mylib::MutexLock lock(m_lock);
            // A free slot, or room for one more that this caller may open.
            while (m_state != State::Ready || (m_freeSlots.empty() && !mayOpenSlot(openFailed))) {
                if (m_state != State::Ready) {
                    const bool coming = m_state == State::Starting || m_state == State::Draining;
                    if (!request || !coming) {
                        return kHostEnded;
                    }
                }
                ++m_slotWaiters;
                const std::cv_status waited = m_stateChanged.waitUntil(m_lock, until);
                --m_slotWaiters;
                if (waited == std::cv_status::timeout &&
                    (m_state != State::Ready ||
                     (m_freeSlots.empty() && !mayOpenSlot(openFailed)))) {
                    return kHostEnded;
                }
            }
            if (!m_freeSlots.empty()) {
                pending.slot = m_freeSlots.back();
                m_freeSlots.pop_back();
                takeSlot(pending);
                slot = m_slots[pending.slot].channel;
                break;
            }
            ++m_opening;
            opener = m_sharedChannel;
            generation = m_generation;
        }
        // A new slot: its pipes are made and handed to the host outside the
        // lock; the host starts a serving thread for it.
        std::shared_ptr<HostChannel> made = opener ? openSlot(*opener) : nullptr;
        mylib::MutexLock lock(m_lock);
        --m_opening;
        if (m_slotWaiters > 0) {
            m_stateChanged.notifyAll();
        }
        if (!made) {
            // The slots there are will do, or the next host's.
            openFailed = generation;
            continue;
        }
        if (generation != m_generation || m_state != State::Ready) {
            continue;  // for a host that takes no more calls: closed with `made`
        }
        pending.slot = m_slots.size();
        m_slots.push_back(Slot{made, nullptr});
        takeSlot(pending);
        slot = made;
        break;
    }
    // A send that fails means the host is gone, as does the end of its slot.
    HostChannel::Frame answer;
    uint64_t logMark = 0;
    const Outcome outcome = slot->send(HostChannel::Call, pending.id, request ? 1 : 0, text)
                                ? awaitAnswer(pending, *slot, answer, logMark)
                                : Outcome::Ended;
    {
        mylib::MutexLock lock(m_lock);
        switch (outcome) {
            case Outcome::Answered:
                releaseSlot(pending, true);
                pending.code = answer.code;
                // What the host logged before it answered is in the log first,
                // as with the plug-ins in this process.
                while (m_framesGeneration == pending.generation && m_framesTaken < logMark) {
                    ++m_frameWaiters;
                    m_framesHandled.wait(m_lock);
                    --m_frameWaiters;
                }
                break;
            case Outcome::TimedOut:
                // The answer may still come on this slot: it serves no other call.
                releaseSlot(pending, false);
                pending.code = kCallTimedOut;
                requestKill(
                    pending.generation,
                    mylib::format("the call %s (taskid %s) ran longer than "
                                  "plugin_call_timeout_seconds = %d",
                                  pending.funcname, pending.taskid, m_hosting.callTimeoutSeconds));
                break;
            case Outcome::Ended:
                // The supervisor answers it once it has reaped the host.
                pending.ended = true;
                m_callEnded.notifyAll();
                while (!pending.done) {
                    m_callEnded.wait(m_lock);
                }
                break;
        }
    }
    if (outcome == Outcome::Answered && m_hosting.maxMb > 0) {
        checkMemory(pending.pid);
    }
    if (pending.code == kException) {
        throw std::runtime_error(answer.payload);
    }
    if (pending.code == kHandled && request) {
        if (result->soap != nullptr) {
            // The SDK writer's bytes, written out unchanged with the answer;
            // they live in the result's context like the rest of the answer.
            char* bytes = static_cast<char*>(soap_malloc(result->soap, answer.payload.size()));
            if (bytes == nullptr) {
                throw std::bad_alloc();
            }
            std::memcpy(bytes, answer.payload.data(), answer.payload.size());
            *result = _rawdata(result->soap, static_cast<int>(answer.payload.size()), bytes);
        } else {
            std::istringstream in(answer.payload);
            in >> *result;
        }
    }
    return pending.code;
}

size_t PluginHostProcess::slotLimit() const {
    return static_cast<size_t>(std::max(1, m_hosting.callers));
}

bool PluginHostProcess::mayOpenSlot(uint64_t openFailed) const {
    return m_slots.size() + m_opening < slotLimit() && openFailed != m_generation;
}

void PluginHostProcess::takeSlot(PendingCall& pending) {
    pending.id = ++m_nextId;
    pending.generation = m_generation;
    pending.pid = m_hostPid;
    pending.scope = CallRegistry::current();
    if (pending.scope != nullptr) {
        CallRegistry::enterPlugin(pending.scope, m_firstPlugin);
    }
    m_slots[pending.slot].call = &pending;
    ++m_running;
}

std::shared_ptr<HostChannel> PluginHostProcess::openSlot(HostChannel& shared) {
    int calls[2] = {-1, -1};
    int answers[2] = {-1, -1};
    if (!mylib::port::openPipe(calls, mylib::port::PipeWrite::Blocking) ||
        !mylib::port::openPipe(answers, mylib::port::PipeWrite::Blocking)) {
        const int reason = errno;
        mylib::port::closeDescriptor(calls[0]);
        mylib::port::closeDescriptor(calls[1]);
        g_Log.Log(LLError, "",
                  mylib::format("Error:cannot open a slot to the plug-in host: %s",
                                std::string(std::strerror(reason))));
        return nullptr;
    }
    // The host's ends are the host's alone. A host that did not get them is
    // gone (the next one will get slots of its own).
    const int hostEnds[2] = {calls[0], answers[1]};
    const bool sent = shared.sendDescriptors(hostEnds, 2);
    mylib::port::closeDescriptor(calls[0]);
    mylib::port::closeDescriptor(answers[1]);
    if (!sent) {
        mylib::port::closeDescriptor(calls[1]);
        mylib::port::closeDescriptor(answers[0]);
        return nullptr;
    }
    return ownedChannel(answers[0], calls[1]);
}

PluginHostProcess::Outcome PluginHostProcess::awaitAnswer(PendingCall& pending, HostChannel& slot,
                                                          HostChannel::Frame& frame,
                                                          uint64_t& logMark) {
    const int limit = m_hosting.callTimeoutSeconds;
    const auto until = Clock::now() + std::chrono::seconds(limit);
    for (;;) {
        if (limit > 0) {
            const HostChannel::Received got = slot.receiveUntil(frame, until);
            if (got == HostChannel::Received::TimedOut) {
                return Outcome::TimedOut;
            }
            if (got == HostChannel::Received::Ended) {
                break;
            }
        } else if (!slot.receive(frame)) {
            break;
        }
        switch (frame.kind) {
            case HostChannel::Answer:
                if (frame.id == pending.id) {
                    return Outcome::Answered;
                }
                break;  // for a call given up on: not this one's
            case HostChannel::Logged:
                logMark = frame.id;
                break;
            case HostChannel::Entered:
                if (frame.id == pending.id && pending.scope != nullptr) {
                    mylib::MutexLock lock(m_lock);
                    const char* path =
                        m_pluginPaths.insert(std::move(frame.payload)).first->c_str();
                    CallRegistry::enterPlugin(pending.scope, path);
                }
                break;
            default:
                break;
        }
    }
    if (slot.faulted()) {
        // A host that breaks the framing is alive, but nothing it says can
        // be trusted: it is ended like one whose call ran too long.
        mylib::MutexLock lock(m_lock);
        requestKill(pending.generation, "it sent a frame longer than the channel takes");
    }
    return Outcome::Ended;
}

void PluginHostProcess::releaseSlot(const PendingCall& pending, bool reusable) {
    Slot& slot = m_slots[pending.slot];
    slot.call = nullptr;
    --m_running;
    // Not once "deinit" has closed it.
    if (reusable && slot.channel) {
        m_freeSlots.push_back(pending.slot);
        if (m_slotWaiters > 0) {
            m_stateChanged.notifyAll();
        }
    }
    if (m_reaping) {
        m_callEnded.notifyAll();
    }
    if (m_state == State::Draining && m_running == 0) {
        wake();
    }
}

void PluginHostProcess::supervise() {
    bool first = true;
    std::chrono::seconds delay{0};
    for (;;) {
        if (delay.count() > 0) {
            {
                mylib::MutexLock lock(m_lock);
                if (m_stopRequested) {
                    break;
                }
                setState(State::Waiting);
            }
            const auto until = Clock::now() + delay;
            for (;;) {
                {
                    mylib::MutexLock lock(m_lock);
                    if (m_stopRequested) {
                        break;
                    }
                }
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
                if (left.count() <= 0) {
                    break;
                }
                struct pollfd p = {m_wake[0], POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
                    char bytes[64];
                    while (::read(m_wake[0], bytes, sizeof(bytes)) > 0) {
                    }
                }
            }
        }
        {
            mylib::MutexLock lock(m_lock);
            if (m_stopRequested) {
                break;
            }
            setState(State::Starting);
        }
        const bool started = launch();
        if (started) {
            if (first) {
                LogLLInfoF("Started the plug-in host process (pid %d)", m_pid);
            } else {
                g_Log.Log(LLWarnings, "",
                          mylib::format("Restarted the plug-in host process (pid %d) after a "
                                        "delay of %d s",
                                        m_pid, static_cast<int>(delay.count())));
            }
        }
        first = false;
        HostEnd end;
        if (started) {
            end = serveHost();
        } else {
            end.killReason = "it could not be started";
        }
        delay = reap(end);
    }
    mylib::MutexLock lock(m_lock);
    setState(State::Stopped);
}

bool PluginHostProcess::launch() {
    m_hostReady = false;
    int channel[2] = {-1, -1};
    int pipes[kStreams][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    bool opened = mylib::port::openSocketPair(channel);
    for (int i = 0; opened && i < kStreams; ++i) {
        opened = mylib::port::openPipe(pipes[i], mylib::port::PipeWrite::Blocking);
    }
    const int reason = errno;
    const int nowhere = opened ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    int pid = -1;
    if (opened) {
        const std::vector<std::string> argv = {m_executable, PluginHostServer::kArgument,
                                               std::to_string(slotLimit())};
        std::vector<std::pair<int, int>> descriptors = {
            {channel[1], PluginHostServer::kChannelFd},
            {pipes[Out][1], 1},
            {pipes[Err][1], 2},
            {pipes[Trail][1], PluginHostServer::kTrailFd}};
        if (nowhere >= 0) {
            descriptors.emplace_back(nowhere, 0);
        }
        pid = mylib::port::startProcess(argv, descriptors);
    }
    const int startError = opened ? errno : reason;
    // The child's ends are the child's alone.
    mylib::port::closeDescriptor(channel[1]);
    mylib::port::closeDescriptor(nowhere);
    for (int i = 0; i < kStreams; ++i) {
        mylib::port::closeDescriptor(pipes[i][1]);
    }
    if (pid < 0) {
        mylib::port::closeDescriptor(channel[0]);
        for (int i = 0; i < kStreams; ++i) {
            mylib::port::closeDescriptor(pipes[i][0]);
        }
        g_Log.Log(LLError, "",
                  mylib::format("Error:cannot start the plug-in host: %s",
                                std::string(std::strerror(startError))));
        return false;
    }
    m_pid = pid;
    m_channel = ownedChannel(channel[0]);
    for (int i = 0; i < kStreams; ++i) {
        m_streams[i] = pipes[i][0];
    }
    mylib::MutexLock lock(m_lock);
    ++m_generation;
    m_hostPid = pid;
    m_framesTaken = 0;
    m_framesGeneration = m_generation;
    m_sharedChannel = m_channel;
    return true;
}

PluginHostProcess::HostEnd PluginHostProcess::serveHost() {
    const std::shared_ptr<HostChannel> channel = m_channel;
    uint64_t generation = 0;
    {
        mylib::MutexLock lock(m_lock);
        generation = m_generation;
    }
    HostEnd end;
    bool deinitSent = false;
    bool killed = false;
    Clock::time_point deinitUntil;
    for (;;) {
        bool sendDeinit = false;
        std::string kill;
        {
            mylib::MutexLock lock(m_lock);
            // Never "deinit" beside a call that the stop gave up on.
            if (!deinitSent && !m_abandoned &&
                (m_stopRequested || (m_state == State::Draining && m_running == 0))) {
                sendDeinit = true;
                // The serving threads see their slots end: once a call still
                // running has let go of its slot, its thread ends too.
                for (Slot& slot : m_slots) {
                    slot.channel.reset();
                }
                m_freeSlots.clear();
            }
            if (!killed && m_killGeneration == generation) {
                kill = m_killReason;
            }
        }
        if (sendDeinit) {
            deinitSent = true;
            deinitUntil = Clock::now() + std::chrono::seconds(m_hosting.waitSeconds);
            channel->send(HostChannel::Deinit, 0, 0, std::string());
        }
        if (!kill.empty()) {
            killed = true;
            end.killReason = kill;
            mylib::port::signalProcess(m_pid, SIGKILL);
        }
        int timeout = -1;
        if (deinitSent && !killed) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deinitUntil - Clock::now());
            if (left.count() <= 0) {
                killed = true;
                end.killReason = mylib::format("it did not end within %d s of \"deinit\"",
                                               m_hosting.waitSeconds);
                mylib::port::signalProcess(m_pid, SIGKILL);
                continue;
            }
            timeout = static_cast<int>(left.count());
        }
        struct pollfd fds[2 + kStreams] = {{channel->fd(), POLLIN, 0},
                                           {m_wake[0], POLLIN, 0},
                                           {m_streams[Out], POLLIN, 0},
                                           {m_streams[Err], POLLIN, 0},
                                           {m_streams[Trail], POLLIN, 0}};
        const int ready = ::poll(fds, 2 + kStreams, timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            char bytes[64];
            while (::read(m_wake[0], bytes, sizeof(bytes)) > 0) {
            }
        }
        for (int i = 0; i < kStreams; ++i) {
            if (fds[2 + i].revents != 0) {
                drainOutput(static_cast<Stream>(i), false);
            }
        }
        if (fds[0].revents != 0) {
            if (!channel->readSome()) {
                break;
            }
            HostChannel::Frame frame;
            uint64_t taken = 0;
            while (channel->nextFrame(frame)) {
                ++taken;
                if (frame.kind == HostChannel::Unloaded) {
                    end.unloaded = true;
                } else {
                    handleFrame(frame);
                }
            }
            if (taken > 0) {
                mylib::MutexLock lock(m_lock);
                m_framesTaken += taken;
                if (m_frameWaiters > 0) {
                    m_framesHandled.notifyAll();
                }
            }
        }
    }
    return end;
}

void PluginHostProcess::handleFrame(HostChannel::Frame& frame) {
    switch (frame.kind) {
        case HostChannel::Log:
            g_Log.pushLogTask(std::move(frame.payload), frame.code);
            return;
        case HostChannel::Ready: {
            std::vector<std::string> modules;
            size_t begin = 0;
            size_t nl;
            while ((nl = frame.payload.find('\n', begin)) != std::string::npos) {
                modules.push_back(frame.payload.substr(begin, nl - begin));
                begin = nl + 1;
            }
            m_readySince = Clock::now();
            m_hostReady = true;
            mylib::MutexLock lock(m_lock);
            m_modules = std::move(modules);
            m_firstPlugin = m_modules.empty()
                                ? nullptr
                                : m_pluginPaths.insert(m_modules.front()).first->c_str();
            if (m_state == State::Starting) {
                setState(State::Ready);
            }
            return;
        }
        default:
            return;
    }
}

void PluginHostProcess::checkMemory(int pid) {
    const std::optional<size_t> bytes = mylib::port::residentBytes(pid);
    const unsigned long long limit = static_cast<unsigned long long>(m_hosting.maxMb) << 20;
    if (!bytes || *bytes <= limit) {
        return;
    }
    mylib::MutexLock lock(m_lock);
    if (m_state != State::Ready || m_hostPid != pid) {
        return;
    }
    setState(State::Draining);
    g_Log.Log(LLWarnings, "",
              mylib::format("The plug-in host (pid %d) holds %d MB, more than plugin_host_max_mb "
                            "= %d: it takes no more calls and is replaced once its %d running "
                            "call(s) have finished",
                            pid, static_cast<unsigned long long>(*bytes >> 20),
                            static_cast<unsigned long long>(m_hosting.maxMb),
                            static_cast<int>(m_running)));
    wake();
}

void PluginHostProcess::drainOutput(Stream stream, bool all) {
    int& fd = m_streams[stream];
    if (fd < 0) {
        return;
    }
    std::string& partial = m_partial[stream];
    // Output lines are logged as the service's own; the trail's line is a
    // finished log line already.
    const auto emit = [this, stream](std::string line) {
        if (stream == Trail) {
            // Where the crash happened, for the line that says how the host ended.
            // The plug-in and funcname: the lost calls are named on their own.
            const size_t at = line.find(" in metaCall of plug-in(");
            if (at != std::string::npos) {
                const size_t end = line.find(", taskid(", at);
                m_crashPlace = line.substr(at + 1, end == std::string::npos ? end : end - at - 1);
            }
            g_Log.pushLogTask(line.append("\n"), LLCritical);
            return;
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        g_Log.Log(stream == Err ? LLWarnings : LLInfo, "", line);
    };
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        const int readError = errno;
        if (n > 0) {
            partial.append(buffer, static_cast<size_t>(n));
        }
        size_t begin = 0;
        size_t nl;
        while ((nl = partial.find('\n', begin)) != std::string::npos ||
               partial.size() - begin >= kMaxOutputLine) {
            const size_t end = nl == std::string::npos ? begin + kMaxOutputLine : nl;
            emit(partial.substr(begin, end - begin));
            begin = nl == std::string::npos ? end : nl + 1;
        }
        partial.erase(0, begin);
        if (n <= 0) {
            if (n == 0 || all || (readError != EAGAIN && readError != EWOULDBLOCK)) {
                // The end of the stream: what is left is its last line.
                if (!partial.empty()) {
                    emit(partial);
                    partial.clear();
                }
                mylib::port::closeDescriptor(fd);
                fd = -1;
            }
            return;
        }
        if (!all) {
            return;
        }
    }
}

std::chrono::seconds PluginHostProcess::reap(const HostEnd& end) {
    mylib::port::ChildOutcome outcome;
    const int pid = m_pid;
    if (pid > 0) {
        if (!end.unloaded) {
            // The channel ended: the host is ending or has closed it; either
            // way it serves nothing any more.
            mylib::port::signalProcess(pid, SIGKILL);
        }
        outcome = mylib::port::waitForProcess(pid);
    }
    // What the host wrote before it ended, as far as it has arrived (a
    // process it started may hold the pipes open: nothing is waited for).
    for (int i = 0; i < kStreams; ++i) {
        if (m_streams[i] >= 0) {
            mylib::port::setNonBlocking(m_streams[i]);
            drainOutput(static_cast<Stream>(i), true);
        }
        mylib::port::closeDescriptor(m_streams[i]);
        m_streams[i] = -1;
        m_partial[i].clear();
    }
    m_pid = -1;

    std::vector<std::string> lost;
    bool wasReady = false;
    bool stopping = false;
    {
        mylib::MutexLock lock(m_lock);
        // Each caller reads what the host wrote on its slot before it ended,
        // then the slot's end; the calls that got no answer are the lost ones.
        m_reaping = true;
        for (;;) {
            const bool undecided = std::any_of(m_slots.begin(), m_slots.end(), [](const Slot& s) {
                return s.call != nullptr && !s.call->ended;
            });
            if (!undecided) {
                break;
            }
            m_callEnded.wait(m_lock);
        }
        m_reaping = false;
        for (Slot& slot : m_slots) {
            PendingCall* pending = slot.call;
            if (pending == nullptr) {
                continue;
            }
            lost.push_back(mylib::format("%s (taskid %s)", pending->funcname, pending->taskid));
            if (m_abandoned) {
                continue;  // their callers are given up on with the process
            }
            pending->code = kHostEnded;
            pending->done = true;
        }
        m_callEnded.notifyAll();
        m_slots.clear();
        m_freeSlots.clear();
        m_running = 0;
        m_sharedChannel.reset();
        m_hostPid = -1;
        // The callers waiting for its log lines wait no more.
        m_framesGeneration = 0;
        m_framesHandled.notifyAll();
        // The state tells no more once a stop has begun.
        wasReady = m_hostReady;
        stopping = m_stopRequested;
        // No call may be handed to this host any more; the callers waiting
        // for one wait for the next (or learn of the delay before it).
        if (!stopping) {
            setState(State::Starting);
        }
    }
    m_channel.reset();
    if (end.unloaded && end.killReason.empty()) {
        LogLLInfoF("The plug-in host (pid %d) has ended after \"deinit\"", pid);
        return std::chrono::seconds(0);
    }
    std::string how;
    if (!end.killReason.empty()) {
        how = mylib::format("was ended: %s", end.killReason);
    } else if (!outcome.statusKnown) {
        how = "ended";
    } else if (outcome.signal != 0) {
        how = mylib::format("ended by signal %d (%s)", outcome.signal,
                            std::string(::strsignal(outcome.signal)));
    } else {
        how = mylib::format("ended with exit status %d", outcome.exitStatus);
    }
    if (!m_crashPlace.empty()) {
        how.append(" ").append(m_crashPlace);
        m_crashPlace.clear();
    }
    if (pid > 0) {
        LogLLCriticalF("The plug-in host (pid %d) %s %s; %s", pid, how,
                       wasReady ? std::string("while serving calls")
                                : std::string("while loading the plug-ins or sending \"init\""),
                       describeCalls(lost));
    }
    if (stopping) {
        return std::chrono::seconds(0);
    }
    const auto now = Clock::now();
    m_recentEnds.push_back(now);
    while (!m_recentEnds.empty() && now - m_recentEnds.front() > kEndWindow) {
        m_recentEnds.pop_front();
    }
    if (wasReady && now - m_readySince >= kEndWindow) {
        // A host that served through a whole window ends the back-off.
        m_backoff = std::chrono::seconds(0);
    }
    if (m_backoff.count() > 0 || m_recentEnds.size() >= kEndsBeforeBackoff) {
        m_backoff =
            m_backoff.count() == 0 ? std::chrono::seconds(1) : std::min(m_backoff * 2, kMaxBackoff);
        return m_backoff;
    }
    return std::chrono::seconds(0);
}
