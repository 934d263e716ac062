/*
 * Tallies the instruments a conversion needs by key. The first program change of a key looks up
 * the map's answer and searches for its file; later ones only raise the counts. byKey stores
 * positions in needs, not pointers, so they stay valid when the vector grows.
 */
#include "instruments/survey.h"

#include <algorithm>

#include "instruments/instruments.h"
#include "job/errors.h"

namespace pelkon {

namespace {

// The name as the instrument list keeps it: without its extension.
std::string bareName(const std::string& answer) {
    std::size_t slash = answer.rfind('/');
    std::size_t dot = answer.rfind('.');
    // A dot counts only after the last slash: "a.b/PIANO" stays whole, "a.b/PIANO.TVQ" becomes
    // "a.b/PIANO".
    bool hasDot = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return hasDot ? answer.substr(0, dot) : answer;
}

InstrumentNeed describeNeed(uint32_t key, uint8_t channel) {
    InstrumentNeed need;
    need.key = key;
    need.track = keyTrack(key);
    need.channel = keyHasChannel(key) ? keyChannel(key) : channel;
    need.program = keyProgram(key);
    need.byChannel = keyHasChannel(key);
    need.mapped = mappedAnswer(key);
    if (!need.mapped) return need;
    std::string answer;
    int found = findMappedFile(need.mapped->names, answer, need.tried);
    need.answer = need.mapped->names[found < 0 ? 0 : static_cast<std::size_t>(found)];
    // foundPath is shared and cleared by the next search, so it is copied at once.
    need.path = instruments.foundPath;
    return need;
}

}  // namespace

bool noteInstrumentNeed(InstrumentSurvey& survey, uint32_t key, uint8_t channel, bool added) {
    auto known = survey.byKey.find(key);
    if (known == survey.byKey.end()) {
        // Tested before the search: once loaded is full, a new key is refused whatever it would
        // find, while known keys are still counted.
        if (survey.loaded.size() >= kMaxInstruments) {
            reportError(errTooManyInstruments);
            return false;
        }
        InstrumentNeed need = describeNeed(key, channel);
        if (need.found()) {
            std::string name = bareName(need.tried.back());
            if (std::find(survey.loaded.begin(), survey.loaded.end(), name) == survey.loaded.end()) {
                survey.loaded.push_back(name);
            }
        }
        known = survey.byKey.emplace(key, survey.needs.size()).first;
        survey.needs.push_back(std::move(need));
    }
    InstrumentNeed& need = survey.needs[known->second];
    ++need.programChanges;
    need.added += added;
    return true;
}

}  // namespace pelkon
