// container path | create | upgrade | migrate
#include "ContainerCommands.h"

#include "Commands.h"
#include "Interfaces/Host.h"
#include "Resolver.h"

namespace nolt {

// Since fatalError ends the process, callers can use the returned pointer without a null check.
std::shared_ptr<veyla::VeylaMutableContainer> openContainerForCodeIdentity(const veyla::CodeIdentity& identity) {
    const std::string displayName = displayNameForCodeIdentity(identity);
    auto container = veyla::currentHost().containers->containerForCodeIdentity(identity);
    if (!container) {
        const veyla::Error& error = container.error();
        // The domain is compared along with the code because the same number may mean something
        // else in another domain.
        if (error.domain == veyla::QuOSStatusErrorDomain && error.code == veyla::kVeylaContainerNoContainerStatus)
            fatalError(72, "%@ has no container", displayName);
        fatalError(71, "unable to read container for %@: %@", displayName, errorDescription(error));
    }
    // The store can also answer without an error but with a null pointer; that is reported the
    // same way as its "no container" status.
    if (!*container) fatalError(72, "%@ has no container", displayName);
    return *container;
}

// Asks the store only for the location and does not go through openContainerForCodeIdentity, so
// this command adds no check of its own that a container exists.
void containerPathCommand(WordList& words) {
    veyla::CodeIdentityRef identity = codeIdentityForApplicationSpecification(words);
    auto url = veyla::currentHost().containers->containerURLForCodeIdentity(*identity);
    if (!url)
        fatalError(71, "cannot resolve container for %@: %@", displayNameForCodeIdentity(*identity),
                   errorDescription(url.error()));
    printLine("%@", displayPath(*url));
}

void containerCreateCommand(WordList& words) {
    veyla::CodeIdentityRef identity = codeIdentityForApplicationSpecification(words);
    const std::string displayName = displayNameForCodeIdentity(*identity);
    // With this flag the call can return a container that was already there as well as a new one,
    // so success alone does not show that anything was created.
    auto container =
        veyla::currentHost().containers->containerForCodeIdentity(*identity, veyla::kVeylaContainerCreateIfMissing);
    if (!container) fatalError(71, "unable to create container for %@: %@", displayName, errorDescription(container.error()));
    // A null container without an error has no description to print, so nullptr fills the
    // message's second place.
    if (!*container) fatalError(71, "unable to create container for %@: %@", displayName, nullptr);
    // Tells the two successful outcomes apart: a container that was there before ends the command
    // with status 72, not 71, which is kept for failures to create.
    if (!(*container)->isNewlyCreatedContainer()) fatalError(72, "container for %@ already exists", displayName);
    printLine("created container %@ for %@ (version %ju)", displayPath((*container)->baseURL()), displayName,
              static_cast<std::uintmax_t>((*container)->version()));
}

void containerUpgradeCommand(WordList& words) {
    veyla::CodeIdentityRef identity = codeIdentityForApplicationSpecification(words);
    auto container = openContainerForCodeIdentity(*identity);
    const std::string directory = displayPath(container->baseURL());
    // Must be read before the upgrade: the final message calls version() again on the same object
    // to get the new number.
    const std::uintmax_t oldVersion = container->version();
    // Having nothing to upgrade is a warning, not a failure: the function returns normally and
    // upgradeAndReturnError is not called.
    if (container->hasLatestSchema()) {
        printWarning("container %@ is up-to-date", directory);
        return;
    }
    // The store keeps an upgrade by itself: no save follows.
    if (auto upgraded = container->upgradeAndReturnError(); !upgraded)
        fatalError(71, "upgrade failed: %@", errorDescription(upgraded.error()));
    printLine("upgraded container %@ from version %ju to version %ju", directory, oldVersion,
              static_cast<std::uintmax_t>(container->version()));
}

void containerMigrateCommand(WordList& words) {
    veyla::CodeIdentityRef identity = codeIdentityForApplicationSpecification(words);
    auto container = openContainerForCodeIdentity(*identity);
    const std::string directory = displayPath(container->baseURL());
    // A container that the opening call made holds nothing to move yet.
    if (!container->isNewlyCreatedContainer()) {
        if (auto migrated = container->migrateAndIgnoreActionFailures(false); !migrated)
            fatalError(71, "migration failed: %@", errorDescription(migrated.error()));
    }
    // Also printed when the migration was skipped for a newly made container, so this line does
    // not prove that anything was moved.
    printLine("migration successful for container %@", directory);
}

}  // namespace nolt
