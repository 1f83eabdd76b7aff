#pragma once
// Told before and after every change of the device database's list of
// described root devices. Both calls are optional: the defaults do nothing.
//
// The database calls its observers with its own lock held; an observer may
// call back into the database on the same thread but must not wait for a
// thread that needs that lock.
namespace upnp {

class UPnPDB;

class UPnPDBObserver {
public:
    virtual ~UPnPDBObserver() = default;
    virtual void UPnPDBWillUpdate(UPnPDB* sender) { (void)sender; }
    virtual void UPnPDBUpdated(UPnPDB* sender) { (void)sender; }
};

}  // namespace upnp
