#pragma once

#include "kit/session/SessionStore.h"

#include <string>
#include <utility>
#include <vector>

namespace orvella {

// The transcript of a session as Markdown or plain text (line feeds, one at the end).
namespace TranscriptExporter {

std::string markdown(const SessionStore& store);
std::string plainText(const SessionStore& store);

// "Date" (locale-aware, user's time zone), "Duration", "Language", "Framework" and
// "Target language", each only where the store has the figure.
std::vector<std::pair<std::string, std::string>> metadataPairs(const SessionStore& store);

// "%02d:%02d" of the whole seconds of an audio time; minutes keep counting past 59.
std::string timeStamp(double audioTime);

// Marked " EN": inside a reversion span, or detected as English in a session of another language.
bool isEnglishMarked(const SessionStore& store, const FinalizedSegment& segment);

}  // namespace TranscriptExporter

}  // namespace orvella
