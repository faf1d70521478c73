// Tests that read the machine's accounts (a diagnose run harvests every local user's reports) pass
// whatever accounts and reports the machine has: the test process, and every child it starts from
// then on, gets a mount namespace of its own in which /etc/passwd and /etc/group list root and
// nobody alone, plus the accounts the test names, and the system folders diagnose harvests
// (/var/log and the system's report and cache folders, where they exist) are empty. Nothing
// outside the process sees any of it, and nothing is left behind.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// An account of the test's own: its name, ids and home.
struct TestAccount {
    std::string name;
    unsigned uid;
    std::string home;
};

// Enters the private namespace the first time (later calls only set the accounts again); true when
// the process is in it with exactly these accounts besides root and nobody, false with the reason
// in why (not root, no mount namespaces) and nothing changed.
bool usePrivateAccounts(const std::vector<TestAccount>& accounts = {}, std::string* why = nullptr);

}  // namespace testsupport
