#pragma once

// Where the app's JACK ports are connected, so that a restarted server (or
// app) finds them patched as before: a looper, a tuner or a DAW the user
// wired up, not only the system ports the device connects by itself. A client
// of its own, without ports, looks at the graph a few times a second while the
// app plays; each time the app comes onto JACK, it makes those connections
// again, undoes the system ones the user had undone, and keeps trying for a
// minute for programs that come back later than the app. Everything runs on
// the message thread.
#include "standalone/LibJack.h"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>

class JackLinks
{
public:
    using Link = std::pair<std::string, std::string>; // source port, destination port

    ~JackLinks() { leave(); }

    // The patch to make when the app next comes onto JACK.
    void recall (std::set<Link> links) { remembered = std::move (links); }

    // The patch as last seen, if the app has been seen on JACK.
    const std::optional<std::set<Link>>& patch() const { return remembered; }

    // Called a few times a second with the name of the app's JACK client
    // (empty while it plays elsewhere). A look counts once the next one finds
    // the server still there, so that the graph as a stopping server takes it
    // apart is never taken for the patch.
    void follow (const std::string& appClient)
    {
        if (appClient + ":" != prefix)
            leave();
        if (appClient.empty())
            return;
        prefix = appClient + ":";
        if (client == nullptr)
        {
            if (! connectToServer())
                return;
            restore();
        }
        makePending();
        if (lastLook)
            remembered = *lastLook;
        lastLook = current();
        if (lastLook)
            lastLook->insert (pending.begin(), pending.end());
    }

    // The server dropped the app, and this client with it: libjack frees a
    // dropped client at the process's next client open, so it is never
    // touched again. Told by the app, which notices as the device closes.
    void serverLost()
    {
        client = nullptr;
        lastLook.reset();
    }

private:
    // The app has just come onto JACK: the links it had, as it had them.
    void restore()
    {
        if (! remembered)
            return;
        const auto now = current().value_or (std::set<Link> {});
        for (const auto& link : now)
            if (remembered->count (link) == 0 && (isPhysical (link.first) || isPhysical (link.second)))
                api->disconnect (client, link.first.c_str(), link.second.c_str());
        pending.clear();
        for (const auto& link : *remembered)
            if (now.count (link) == 0)
                pending.insert (link);
        restoringUntil = std::chrono::steady_clock::now() + std::chrono::minutes (1);
        makePending();
    }

    // The device connects itself to these; links to other programs were made
    // by someone else, after the app joined, and stay.
    bool isPhysical (const std::string& port) const
    {
        const auto* found = api->portByName (client, port.c_str());
        return found != nullptr && (api->portFlags (found) & JackPortIsPhysical) != 0;
    }

    // The links of the app's ports; none while it has no ports (joining, or
    // going away with its server).
    std::optional<std::set<Link>> current() const
    {
        if (client == nullptr)
            return std::nullopt;
        const char** ports = api->getPorts (client, nullptr, nullptr, 0);
        if (ports == nullptr)
            return std::nullopt;
        std::optional<std::set<Link>> links;
        for (const char** name = ports; *name != nullptr; ++name)
        {
            if (std::string (*name).rfind (prefix, 0) != 0)
                continue;
            if (! links)
                links.emplace();
            auto* port = api->portByName (client, *name);
            const bool output = (api->portFlags (port) & JackPortIsOutput) != 0;
            if (const char** others = api->portConnections (client, port))
            {
                for (const char** other = others; *other != nullptr; ++other)
                    links->insert (output ? Link (*name, *other) : Link (*other, *name));
                api->free (others);
            }
        }
        api->free (ports);
        return links;
    }

    bool restoring() const { return ! pending.empty() && std::chrono::steady_clock::now() < restoringUntil; }

    // Links whose ports are back are made; the rest wait, until the minute is up.
    void makePending()
    {
        if (! restoring())
        {
            pending.clear();
            return;
        }
        for (auto link = pending.begin(); link != pending.end();)
        {
            const bool bothThere = api->portByName (client, link->first.c_str()) != nullptr
                                   && api->portByName (client, link->second.c_str()) != nullptr;
            if (bothThere && api->connect (client, link->first.c_str(), link->second.c_str()) == 0)
                link = pending.erase (link);
            else
                ++link;
        }
    }

    bool connectToServer()
    {
        api = &LibJack::get(); // the app's device was just made with it
        if (! api->usable())
            return false;
        client = api->clientOpen ((prefix.substr (0, prefix.size() - 1) + " links").c_str(), JackNoStartServer,
                                  nullptr);
        return client != nullptr;
    }

    void leave()
    {
        if (client != nullptr)
            api->clientClose (client);
        client = nullptr;
        lastLook.reset();
        prefix.clear();
    }

    const LibJack* api = &LibJack::get();
    std::string prefix; // the start of the app's port names
    jack_client_t* client = nullptr;
    std::optional<std::set<Link>> remembered, lastLook;
    std::set<Link> pending;
    std::chrono::steady_clock::time_point restoringUntil {};
};
