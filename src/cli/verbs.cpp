/*
 * Builds the table of verbs on the first call and finds a verb's name by searching it in order.
 */
#include "cli/verbs.h"

const std::vector<VerbDefinition>& Verbs() {
    static const std::vector<VerbDefinition> verbs{ListVerb(), InfoVerb(), UpdateVerb(), DoctorVerb(),
                                                   HistoryVerb()};
    return verbs;
}

const char* VerbName(Verb verb) {
    for (const VerbDefinition& definition : Verbs())
        if (definition.verb == verb) return definition.name;
    return "";
}
