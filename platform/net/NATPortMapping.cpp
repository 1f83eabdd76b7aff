/*
 * Keeps one NAT-PMP TCP mapping alive from a worker thread. create() builds a shared State holding
 * the libnatpmp handle, an eventfd used only as a stop signal, and the request parameters, then
 * starts run(). run() asks for the public address and then the mapping, posts each outcome through
 * deliver() onto the caller's queue, and sleeps half the granted lifetime before asking again.
 * Every wait also polls the eventfd, so the destructor's single write ends any wait at once; the
 * destructor then joins the thread and closes the handle. The thread and every posted closure hold
 * the State by shared_ptr, and the cancelled flag silences closures that run after destruction.
 */
#include "platform/net/NATPortMapping.h"

#include <arpa/inet.h>
#include <natpmp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include "platform/core/FileDescriptor.h"
#include "platform/core/ThreadName.h"

namespace platform {
namespace {

// RFC 6886 section 3.3: the recommended lifetime of a port mapping.
constexpr std::uint32_t kRecommendedLifetime = 7200;
// awaitReply otherwise returns libnatpmp's 0 or negative error codes, so this positive value
// cannot be mistaken for one; it means the stop signal fired.
constexpr int kStopped = 1;  // not a libnatpmp code

std::mutex gTestingGatewayMutex;  // guards gTestingGateway
std::optional<std::string> gTestingGateway;

}  // namespace

struct NATPortMapping::State {
    natpmp_t natpmp{};
    // Written once and never read, so once signalled it stays readable and every later poll on it
    // returns at once.
    FileDescriptor stopFd;  // written to wake and stop the thread
    std::uint16_t internalPort = 0;
    std::uint16_t externalPort = 0;
    std::uint32_t lifetime = 0;
    DispatchQueue* callbackQueue = nullptr;
    Callback callback;
    std::atomic<bool> cancelled{false};
    std::thread thread;

    bool stopRequested(int timeoutMs) {
        // A time-out or a poll error counts as no stop; a timeout of -1 waits indefinitely.
        struct pollfd fd = {stopFd.get(), POLLIN, 0};
        return poll(&fd, 1, timeoutMs) > 0;
    }

    // Waits for the reply to the pending request, letting libnatpmp resend it
    // with its back-off (RFC 6886 section 3.1) until it gives up.
    int awaitReply(natpmpresp_t& response) {
        for (;;) {
            struct timeval timeout {};
            int timeoutMs = 250;
            if (getnatpmprequesttimeout(&natpmp, &timeout) == 0) {
                long ms = timeout.tv_sec * 1000L + timeout.tv_usec / 1000;
                // Waits until libnatpmp's next resend is due, rounded up by 1 ms so the check does
                // not land just before the deadline: 1 s and 500 µs gives 1000 + 0 + 1 = 1001 ms.
                // With no deadline known, 250 ms is used.
                timeoutMs = ms < 0 ? 0 : static_cast<int>(ms) + 1;
            }
            struct pollfd fds[2] = {{natpmp.s, POLLIN, 0}, {stopFd.get(), POLLIN, 0}};
            int ready = poll(fds, 2, timeoutMs);
            // EINTR falls through to a read attempt and another round.
            if (ready < 0 && errno != EINTR) return NATPMP_ERR_RECVFROM;
            if (fds[1].revents) return kStopped;
            // Reads a reply, or resends once the deadline has passed; NATPMP_TRYAGAIN means there
            // is neither a reply nor a give-up yet.
            int result = readnatpmpresponseorretry(&natpmp, &response);
            if (result != NATPMP_TRYAGAIN) return result;
        }
    }

    void deliver(const Reply& reply, const std::shared_ptr<State>& self) {
        // The closure owns a reference to State, so it stays valid after the owner is gone; the
        // cancelled check drops replies queued before destruction.
        callbackQueue->async([self, reply] {
            if (!self->cancelled.load() && self->callback) self->callback(reply);
        });
    }

    void run(const std::shared_ptr<State>& self) {
        bool mapped = false;
        for (;;) {
            Reply reply;
            natpmpresp_t response{};
            // Each round first learns the public address, then sends the mapping request; later
            // rounds repeat the same sequence to renew.
            int result = sendpublicaddressrequest(&natpmp);
            if (result >= 0) result = awaitReply(response);
            if (result == kStopped) break;
            if (result == 0) {
                char text[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &response.pnu.publicaddress.addr, text, sizeof(text));
                reply.externalAddress = text;
                result = sendnewportmappingrequest(&natpmp, NATPMP_PROTOCOL_TCP, internalPort, externalPort, lifetime);
                if (result >= 0) result = awaitReply(response);
                if (result == kStopped) break;
            }
            // A reply of another type is treated as unsupported, so the mapping fields below are
            // never read from a different response kind.
            if (result == 0 && response.type != NATPMP_RESPTYPE_TCPPORTMAPPING) result = NATPMP_ERR_UNSUPPORTEDOPCODE;
            if (result != 0) {
                // An error reply carries only the code, with the address learnt earlier cleared.
                // The thread stops asking; removal still follows if an earlier round succeeded.
                reply = Reply{};
                reply.error = result;
                deliver(reply, self);
                break;
            }
            mapped = true;
            reply.externalPort = response.pnu.newportmapping.mappedpublicport;
            reply.lifetime = response.pnu.newportmapping.lifetime;
            deliver(reply, self);
            // Renew at half the granted lifetime (RFC 6886 section 3.3).
            std::uint32_t renewAfter = reply.lifetime / 2;
            if (renewAfter == 0) renewAfter = 1;
            // 7200 s granted renews after 3600 s; 1 s granted halves to 0, which is raised to 1.
            // The cap of 1048576 s keeps the product, 1048576000 ms, within int.
            if (stopRequested(static_cast<int>(std::min<std::uint32_t>(renewAfter, 1u << 20) * 1000u))) break;
        }
        // Removal is sent only when some round was granted a mapping.
        if (mapped) {
            // A lifetime of 0 deletes the mapping (RFC 6886 section 3.4); the
            // reply is not awaited.
            sendnewportmappingrequest(&natpmp, NATPMP_PROTOCOL_TCP, internalPort, 0, 0);
        }
        // Wait for the owner to stop us so the thread is always joined.
        while (!stopRequested(-1)) {}
    }
};

NATPortMapping::NATPortMapping(std::shared_ptr<State> state) : _state(std::move(state)) {}

std::unique_ptr<NATPortMapping> NATPortMapping::create(std::uint16_t internalPort, std::uint16_t externalPort,
                                                       std::uint32_t lifetime, DispatchQueue& callbackQueue,
                                                       Callback callback, int* error) {
    auto state = std::make_shared<State>();
    std::optional<std::string> gateway;
    {
        std::lock_guard lock(gTestingGatewayMutex);
        // Copied out under the lock so initnatpmp and the checks below run without holding it;
        // later setGatewayForTesting calls affect only later create() calls.
        gateway = gTestingGateway;
    }
    int result;
    if (gateway) {
        in_addr address{};
        if (inet_pton(AF_INET, gateway->c_str(), &address) != 1) {
            if (error) *error = NATPMP_ERR_INVALIDARGS;
            return nullptr;
        }
        // A first argument of 1 forces this gateway address instead of the default route's.
        result = initnatpmp(&state->natpmp, 1, address.s_addr);
    } else {
        result = initnatpmp(&state->natpmp, 0, 0);
    }
    if (result != 0) {
        if (error) *error = result;
        return nullptr;
    }
    state->stopFd.reset(eventfd(0, EFD_CLOEXEC));
    if (!state->stopFd) {
        // The handle initialised above is closed here because no object will exist to close it.
        closenatpmp(&state->natpmp);
        if (error) *error = NATPMP_ERR_SOCKETERROR;
        return nullptr;
    }
    state->internalPort = internalPort;
    state->externalPort = externalPort;
    state->lifetime = lifetime == 0 ? kRecommendedLifetime : lifetime;
    state->callbackQueue = &callbackQueue;
    state->callback = std::move(callback);
    // The lambda's own copy of state keeps State alive for the whole run, even if the owner is
    // destroyed first.
    state->thread = std::thread([state] {
        SetCurrentThreadName("nat-pmp");
        state->run(state);
    });
    if (error) *error = 0;
    return std::unique_ptr<NATPortMapping>(new NATPortMapping(state));
}

NATPortMapping::~NATPortMapping() {
    // Set before waking the thread so any delivery still queued sees it and stays silent.
    _state->cancelled = true;
    std::uint64_t one = 1;
    if (write(_state->stopFd.get(), &one, sizeof(one)) < 0) {
        // eventfd writes only fail on counter overflow, which one write cannot cause.
    }
    // Joined before closenatpmp because run() uses the socket until it returns, including the
    // final delete request.
    if (_state->thread.joinable()) _state->thread.join();
    closenatpmp(&_state->natpmp);
    _state->stopFd.reset();
}

void NATPortMapping::setGatewayForTesting(std::optional<std::string> gateway) {
    std::lock_guard lock(gTestingGatewayMutex);
    gTestingGateway = std::move(gateway);
}

}  // namespace platform
