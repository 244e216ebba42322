#pragma once

#include "LocalServiceHttp.h"

#include <optional>

class QTcpSocket;

// A small site beside the service, under /pages/, for trying out link cards: a page with every Open Graph
// tag and its picture, one with none, one that redirects, one that drips slowly, one whose picture is too
// large. Pages and pictures are made here, nothing is read from disk.
namespace LocalPages {

inline constexpr char Prefix[] = "/pages/";

/// Whether `request` asks for the dripping page, which is answered by drip() instead of a reply.
bool drips(const LocalServiceHttp::Request &request);

/// The reply to a GET under /pages/; nullopt for any other path.
std::optional<LocalServiceHttp::Reply> reply(const LocalServiceHttp::Request &request);

/// Writes the slow page's head and then a byte every 200 ms, a minute long, then closes.
void drip(QTcpSocket *socket);

} // namespace LocalPages
