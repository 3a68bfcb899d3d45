// The whole catalogue and the JSON form of one entry.
#include "daemon/sessions/catalogue.h"

#include "daemon/config/settings.h"

namespace ostrel {

namespace {

// Resumable transcripts shown in the catalogue.
constexpr std::size_t kResumableLimit = 12;

constexpr std::string_view kNewTitle = "Ostrel session";
constexpr std::string_view kNewDetail = "the default session (creates it if needed)";

}  // namespace

Json sessionItemJson(const sessionItem& item) {
    Json j = Json::object();
    j["id"] = item.ID;
    j["kind"] = item.Kind;
    j["title"] = item.Title;
    j["detail"] = item.Detail;
    return j;
}

std::vector<sessionItem> listSessions() {
    const std::string& defaultSession = settings().session;
    std::vector<sessionItem> items;
    items.push_back(sessionItem{"tmux:" + defaultSession, "new", std::string(kNewTitle),
                                std::string(kNewDetail)});
    // The default session is already the "new" entry, whose attach creates it or attaches to it.
    for (sessionItem& item : listTmuxSessions()) {
        if (item.Title != defaultSession) items.push_back(std::move(item));
    }
    for (sessionItem& item : listResumableSessions(kResumableLimit)) {
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace ostrel
