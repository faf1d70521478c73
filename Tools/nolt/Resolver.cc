// Stands in until the resolver is built.
#include "Resolver.h"

#include "Commands.h"

namespace nolt {

veyla::CodeIdentityRef codeIdentityForApplicationSpecification(WordList&, pid_t* pid) {
    if (pid) *pid = 0;
    notBuiltYet("application specification");
}
veyla::CodeIdentityRef codeIdentityForAppAtPathWithFatalFailure(const std::string&, bool) {
    notBuiltYet("application specification");
}
veyla::CodeIdentityRef codeIdentityForContainerAtPathWithFatalFailure(const std::string&, bool) {
    notBuiltYet("application specification");
}

}  // namespace nolt
