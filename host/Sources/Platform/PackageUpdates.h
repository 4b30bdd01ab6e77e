#pragma once
// Updates of the program through the system's package manager: whether the
// running program came from a package it can update, a look for a newer
// version of that package, its download, and its installation. Downloads
// and installs take only packages the package manager trusts (signed by a
// repository it knows), so an update is checked before it is kept.
//
// Each operation answers once through its callback, on a thread of the
// backend; operations run one after another in the order asked.

#include <functional>
#include <optional>
#include <string>

namespace tolvane::platform {

class PackageUpdates {
public:
    struct Update {
        std::string packageId;  // the package manager's name for this version of the package
        std::string version;
        bool operator==(const Update&) const = default;
    };
    // Nothing on success, else what went wrong, as a text for people.
    using Done = std::function<void(std::optional<std::string> error)>;
    using Found = std::function<void(std::optional<Update> update, std::optional<std::string> error)>;

    virtual ~PackageUpdates() = default;
    // Why updates cannot come through the package manager (the program was
    // not installed from its package, or no package manager answers); nothing
    // when they can.
    virtual std::optional<std::string> unavailable() = 0;
    // A newer version of the program's package; nothing when there is none.
    virtual void check(Found found) = 0;
    virtual void download(const Update& update, Done done) = 0;
    virtual void install(const Update& update, Done done) = 0;
};

}  // namespace tolvane::platform
