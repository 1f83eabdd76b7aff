/*
 * Bridges the SSDP engine and its device cache to the rest of the control point. A private Wrapper
 * observes the cache and turns every change into SSDPDBUpdate, which copies the records into a
 * snapshot under the cache's lock and brackets the rebuild with SSDPDBWillUpdate and SSDPDBUpdated
 * to this face's own observers. The remaining methods forward to the engine.
 */
#include "upnp/ssdp/SSDPDB_ObjC.h"

#include <algorithm>
#include <string>

#include "upnp/ssdp/SSDP.h"

namespace upnp {

// Ties the face's lifetime to its registration as a cache observer, and forwards every cache
// message, whatever its type, as a full rebuild.
class SSDPDB_ObjC::Wrapper : public SSDPDBObserver {
public:
    Wrapper(SSDPDB_ObjC* face, SSDPDB* db) : mFace(face), mDB(db) { mDB->AddObserver(this); }
    ~Wrapper() override { mDB->RemoveObserver(this); }
    int SSDPDBChanged(SSDPDBMessage) override {
        mFace->SSDPDBUpdate();
        return 0;
    }

private:
    SSDPDB_ObjC* mFace;
    SSDPDB* mDB;
};

SSDPDB_ObjC::SSDPDB_ObjC() : SSDPDB_ObjC(SSDPSingleton::GetInstance()->GetSSDP()) {}

// mWrapper is the last member, so it registers only once the snapshot, its mutex and the observer
// list exist; no change can arrive before they do.
SSDPDB_ObjC::SSDPDB_ObjC(SSDP* engine) : mEngine(engine), mWrapper(std::make_unique<Wrapper>(this, engine->GetDB())) {}

// Unregisters from the cache before any other member is destroyed, so a change on another thread
// cannot reach a half-torn-down face.
SSDPDB_ObjC::~SSDPDB_ObjC() { mWrapper.reset(); }

void SSDPDB_ObjC::lock() { mMutex.lock(); }
void SSDPDB_ObjC::unlock() { mMutex.unlock(); }

int SSDPDB_ObjC::startSSDP() { return mEngine->Start(); }
int SSDPDB_ObjC::stopSSDP() { return mEngine->Stop(); }
int SSDPDB_ObjC::notifySSDPAlive() { return mEngine->NotifyAlive(); }
int SSDPDB_ObjC::notifySSDPByeBye() { return mEngine->NotifyByeBye(); }
int SSDPDB_ObjC::searchSSDP() { return mEngine->SearchAll(); }
int SSDPDB_ObjC::searchForMediaServer() { return mEngine->SearchForMediaServer(); }
int SSDPDB_ObjC::searchForMediaRenderer() { return mEngine->SearchForMediaRenderer(); }
int SSDPDB_ObjC::searchForContentDirectory() { return mEngine->SearchForContentDirectory(); }

int SSDPDB_ObjC::addObserver(SSDPDB_ObjC_Observer* observer) { return mObservers.Add(observer); }

int SSDPDB_ObjC::removeObserver(SSDPDB_ObjC_Observer* observer) { return mObservers.Remove(observer); }

void SSDPDB_ObjC::SSDPDBUpdate() {
    // WillUpdate goes out before mMutex is taken: observers lock their own
    // state there, and their lock ranks outside ours.
    mObservers.ForEach([this](SSDPDB_ObjC_Observer* observer) { observer->SSDPDBWillUpdate(this); });
    // Taken only after WillUpdate, matching the lock order in the header; taking it first could
    // deadlock against an observer that holds its own lock and reads the snapshot.
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    mDevices.clear();
    SSDPDB* db = mEngine->GetDB();
    // The records from GetDevices are valid only while the cache lock is held, so each one is
    // copied into an independent snapshot before Unlock.
    db->Lock();
    for (SSDPDBDevice* device : db->GetDevices())
        mDevices.push_back(std::make_shared<const SSDPDBDevice_ObjC>(*device));
    db->Unlock();
    // Sent with mMutex still held; observers that call SSDPObjCDevices here re-enter the recursive
    // mutex and see the new list.
    mObservers.ForEach([this](SSDPDB_ObjC_Observer* observer) { observer->SSDPDBUpdated(this); });
}

void SSDPDB_ObjC::clearDevices() {
    mObservers.ForEach([this](SSDPDB_ObjC_Observer* observer) { observer->SSDPDBWillUpdate(this); });
    {
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        mDevices.clear();
        mObservers.ForEach([this](SSDPDB_ObjC_Observer* observer) { observer->SSDPDBUpdated(this); });
    }
    // The cache is emptied outside mMutex, after observers have already seen an empty snapshot.
    mEngine->GetDB()->RemoveAllDevices();
}

void SSDPDB_ObjC::setUserAgentProduct(std::optional<std::string_view> product, std::optional<std::string_view> os) {
    auto isAscii = [](std::string_view text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 128; });
    };
    // The OS is checked first: a non-ASCII OS returns before the product is looked at, while a
    // non-ASCII product alone is skipped and the OS is still set.
    if (os) {
        if (!isAscii(*os)) return;
        // A string_view need not end in a NUL, so it is copied into a std::string to get a
        // terminated c_str().
        mEngine->SetOS(std::string(*os).c_str());
    }
    if (product && isAscii(*product)) mEngine->SetProduct(std::string(*product).c_str());
}

// Returns a copy of the vector; the shared snapshot objects stay alive for the caller even after a
// later rebuild clears mDevices.
SSDPDB_ObjC::Snapshot SSDPDB_ObjC::SSDPObjCDevices() {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return mDevices;
}

}  // namespace upnp
