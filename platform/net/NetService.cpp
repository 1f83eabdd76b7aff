/*
 * Drives one Avahi-based DNS-SD registration or resolution at a time from a shared State. begin()
 * clears any earlier action, records the mode, queue and callback, and creates the threaded poll
 * and client on first use. The action starts either right away, when the client is already
 * running, or from clientCallback once it reaches the running state. Entry-group, resolver and
 * time-out callbacks run on Avahi's thread and funnel into deliver(), which hands at most one
 * outcome per begin() to the caller's queue. Avahi pointers are touched under the threaded poll's
 * lock once its thread runs, while the strings and callback share the State mutex. shutdown()
 * stops the Avahi thread before the client and poll are freed.
 */
#include "platform/net/NetService.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <atomic>
#include <mutex>

namespace platform {

struct NetService::State {
    enum class Mode { None, Register, Resolve };

    // Weak so the State does not own itself; deliver() upgrades it so a queued closure keeps State
    // alive.
    std::weak_ptr<State> self;
    std::string domain;
    std::string type;
    std::uint16_t port = 0;

    // Avahi objects; touched on the Avahi thread, or elsewhere with the
    // threaded poll's lock held once that thread runs.
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    AvahiServiceResolver* resolver = nullptr;
    AvahiTimeout* timeout = nullptr;
    // True only between a successful avahi_threaded_poll_start and the stop. Before that no Avahi
    // thread exists, so the poll lock is skipped.
    bool pollRunning = false;

    mutable std::mutex mutex;  // guards name, targetHost, mode, queue, callback, reported
    std::string name;
    std::string targetHost;
    Mode mode = Mode::None;
    DispatchQueue* queue = nullptr;
    Callback callback;
    // Set by the first outcome after begin(); later ones, such as a time-out after a found reply,
    // are dropped.
    bool reported = false;
    std::atomic<bool> cancelled{false};

    void deliver(std::optional<Error> error) {
        auto strong = self.lock();
        // An expired weak pointer means no owner remains, so nothing is posted.
        if (!strong) return;
        DispatchQueue* target;
        {
            std::lock_guard lock(mutex);
            if (reported || queue == nullptr) return;
            reported = true;
            target = queue;
        }
        // The callback is read, and cancelled checked, when the closure runs rather than when it
        // is posted, so a cancel() or destruction in between suppresses it.
        target->async([strong, error] {
            Callback callback;
            {
                std::lock_guard lock(strong->mutex);
                callback = strong->callback;
            }
            if (!strong->cancelled.load() && callback) callback(error);
        });
    }

    void fail(int code) { deliver(Error{code, kNetServicesErrorDomain}); }

    // Runs on the Avahi thread (or while the client is being created).
    void startAction(AvahiClient* c) {
        Mode current;
        {
            std::lock_guard lock(mutex);
            current = mode;
        }
        // Mode is read under the mutex but acted on without it, since addService and startResolver
        // lock the same non-recursive mutex themselves.
        if (current == Mode::Register) addService(c);
        if (current == Mode::Resolve) startResolver(c);
    }

    void addService(AvahiClient* c) {
        // Created once per action and reused for collision retries; releaseAction frees it.
        if (group == nullptr) {
            group = avahi_entry_group_new(c, &State::groupCallback, this);
            if (group == nullptr) return fail(avahi_client_errno(c));
        }
        // At most 16 names are tried, each collision swapping in Avahi's alternative name; after
        // the 16th, the collision is reported.
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::string current;
            {
                std::lock_guard lock(mutex);
                current = name;
            }
            int result =
                avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                              current.c_str(), type.c_str(), domain.c_str(), nullptr, port, nullptr);
            if (result == AVAHI_ERR_COLLISION) {
                chooseAlternativeName();
                continue;
            }
            if (result < 0) return fail(result);
            result = avahi_entry_group_commit(group);
            if (result < 0) return fail(result);
            return;
        }
        fail(AVAHI_ERR_COLLISION);
    }

    void chooseAlternativeName() {
        std::lock_guard lock(mutex);
        // The result is a fresh allocation for avahi_free. When it is null the name stays, so the
        // next attempt collides again.
        char* alternative = avahi_alternative_service_name(name.c_str());
        if (alternative != nullptr) {
            name = alternative;
            avahi_free(alternative);
        }
    }

    void startResolver(AvahiClient* c) {
        std::string current;
        {
            std::lock_guard lock(mutex);
            current = name;
        }
        resolver = avahi_service_resolver_new(c, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, current.c_str(), type.c_str(),
                                              domain.c_str(), AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0),
                                              &State::resolverCallback, this);
        // A resolver that cannot be created is reported at once; no resolverCallback follows.
        if (resolver == nullptr) fail(avahi_client_errno(c));
    }

    static void clientCallback(AvahiClient* c, AvahiClientState state, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        // Other client states are ignored. A client that reaches running again restarts the
        // current mode.
        if (state == AVAHI_CLIENT_S_RUNNING) {
            self->startAction(c);
        } else if (state == AVAHI_CLIENT_FAILURE) {
            self->fail(avahi_client_errno(c));
        }
    }

    static void groupCallback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            self->deliver(std::nullopt);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // RFC 6762 section 9: pick another name and announce again.
            self->chooseAlternativeName();
            // Resetting withdraws the entries, so addService, finding the group still allocated,
            // re-adds the service into it under the new name.
            avahi_entry_group_reset(g);
            self->addService(avahi_entry_group_get_client(g));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            self->fail(avahi_client_errno(avahi_entry_group_get_client(g)));
            break;
        default:
            break;
        }
    }

    static void resolverCallback(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                                 const char*, const char*, const char*, const char* hostName, const AvahiAddress*,
                                 uint16_t, AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        // Any other event, or a found reply without a host name, is reported as failure with the
        // client's last error.
        if (event == AVAHI_RESOLVER_FOUND && hostName != nullptr) {
            {
                std::lock_guard lock(self->mutex);
                // Fully qualified, with the root label's dot (RFC 1034 section 3.1).
                self->targetHost = std::string(hostName) + ".";
            }
            // Called after the lock is released because deliver() takes the same mutex.
            self->deliver(std::nullopt);
        } else {
            self->fail(avahi_client_errno(avahi_service_resolver_get_client(r)));
        }
    }

    // Runs on the Avahi thread; when an outcome was already reported, the reported flag makes it a
    // no-op.
    static void timeoutCallback(AvahiTimeout*, void* userdata) { static_cast<State*>(userdata)->fail(kTimeoutError); }

    // Creates the client on first use; false (and the failure reported) when
    // the daemon cannot be reached.
    bool ensureClient() {
        // The client and poll persist across actions, so only the first begin() creates them.
        if (client != nullptr) return true;
        poll = avahi_threaded_poll_new();
        if (poll == nullptr) {
            fail(AVAHI_ERR_NO_MEMORY);
            return false;
        }
        int error = 0;
        // The client callback may run during this call, before the poll thread starts, which is
        // why begin() sets mode first.
        client =
            avahi_client_new(avahi_threaded_poll_get(poll), AvahiClientFlags(0), &State::clientCallback, this, &error);
        if (client == nullptr) {
            // On this failure the poll is freed at once. If the start below fails, the client and
            // poll stay and shutdown() frees them.
            avahi_threaded_poll_free(poll);
            poll = nullptr;
            fail(error);
            return false;
        }
        if (avahi_threaded_poll_start(poll) < 0) {
            fail(AVAHI_ERR_FAILURE);
            return false;
        }
        pollRunning = true;
        return true;
    }

    void begin(Mode newMode, DispatchQueue& target, Callback newCallback, double timeoutSeconds) {
        // Frees any earlier group, resolver or time-out, so only one action is ever live.
        releaseAction();
        {
            std::lock_guard lock(mutex);
            mode = newMode;
            queue = &target;
            callback = std::move(newCallback);
            // Clearing reported lets the new action deliver an outcome of its own.
            reported = false;
            targetHost.clear();
        }
        cancelled = false;
        // For a client created just now, clientCallback already ran startAction if it was running
        // at creation; starting it here too would add the service or resolver twice.
        bool existed = client != nullptr;
        if (!ensureClient()) return;
        if (pollRunning) avahi_threaded_poll_lock(poll);
        if (existed && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING) startAction(client);
        if (newMode == Mode::Resolve && timeoutSeconds > 0) {
            struct timeval when;
            // 2.5 s gives 2500 ms from now; fractions of a millisecond are dropped.
            avahi_elapse_time(&when, static_cast<unsigned>(timeoutSeconds * 1000.0), 0);
            const AvahiPoll* api = avahi_threaded_poll_get(poll);
            timeout = api->timeout_new(api, &when, &State::timeoutCallback, this);
        }
        if (pollRunning) avahi_threaded_poll_unlock(poll);
    }

    void releaseAction() {
        // The lock is taken only while the Avahi thread runs, so freeing cannot race a callback.
        if (poll != nullptr && pollRunning) avahi_threaded_poll_lock(poll);
        if (timeout != nullptr) {
            avahi_threaded_poll_get(poll)->timeout_free(timeout);
            timeout = nullptr;
        }
        if (resolver != nullptr) {
            avahi_service_resolver_free(resolver);
            resolver = nullptr;
        }
        if (group != nullptr) {
            // Freeing the entry group withdraws the registration.
            avahi_entry_group_free(group);
            group = nullptr;
        }
        {
            std::lock_guard lock(mutex);
            // With mode None, a later running-state callback starts nothing.
            mode = Mode::None;
        }
        if (poll != nullptr && pollRunning) avahi_threaded_poll_unlock(poll);
    }

    void shutdown() {
        cancelled = true;
        releaseAction();
        if (poll != nullptr && pollRunning) {
            // Stopping joins the Avahi thread, so no callback runs while the objects below are
            // freed. The client goes before the poll whose API it was built on.
            avahi_threaded_poll_stop(poll);
            pollRunning = false;
        }
        if (client != nullptr) {
            avahi_client_free(client);
            client = nullptr;
        }
        if (poll != nullptr) {
            avahi_threaded_poll_free(poll);
            poll = nullptr;
        }
    }
};

NetService::NetService(std::shared_ptr<State> state) : _state(std::move(state)) {}

std::unique_ptr<NetService> NetService::create(std::string domain, std::string type, std::string name,
                                               std::uint16_t port) {
    // 63 bytes is the DNS label limit; the Avahi checks cover the syntax of name and type.
    if (type.empty() || name.size() > 63 || !avahi_is_valid_service_name(name.c_str()) ||
        !avahi_is_valid_service_type_generic(type.c_str())) {
        return nullptr;
    }
    auto state = std::make_shared<State>();
    // Set before the object is handed out, so deliver() can upgrade it from the first callback.
    state->self = state;
    state->domain = std::move(domain);
    state->type = std::move(type);
    state->name = std::move(name);
    state->port = port;
    return std::unique_ptr<NetService>(new NetService(state));
}

NetService::~NetService() { _state->shutdown(); }

void NetService::registerService(DispatchQueue& queue, Callback callback) {
    _state->begin(State::Mode::Register, queue, std::move(callback), 0);
}

void NetService::resolve(double timeoutSeconds, DispatchQueue& queue, Callback callback) {
    _state->begin(State::Mode::Resolve, queue, std::move(callback), timeoutSeconds);
}

void NetService::cancel() {
    // Set before the release so closures already queued stay silent. The client and poll remain
    // for a later begin().
    _state->cancelled = true;
    _state->releaseAction();
}

std::string NetService::domain() const { return _state->domain; }
std::string NetService::type() const { return _state->type; }
std::string NetService::name() const {
    std::lock_guard lock(_state->mutex);
    return _state->name;
}
std::uint16_t NetService::port() const { return _state->port; }
std::string NetService::targetHost() const {
    std::lock_guard lock(_state->mutex);
    return _state->targetHost;
}

}  // namespace platform
