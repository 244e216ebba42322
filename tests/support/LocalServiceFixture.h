#pragma once

#include "LocalService.h"
#include "TestSupport.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace TestSupport {

/// A local service for the shared consumer pair on 127.0.0.1 and a port of the system's choosing, with
/// VAZIV_API_BASE and VAZIV_WEB_BASE pointed at it, so that a client made from now on talks to it; null,
/// with `error` set, when it cannot listen. For the tests that link vaziv_local_service.
inline std::unique_ptr<LocalService> startLocalService(QString *error)
{
    auto service = std::make_unique<LocalService>(ConsumerKey, ConsumerSecret);
    if (!service->listen(0)) {
        *error = service->errorString();
        return nullptr;
    }
    const QByteArray base = "http://127.0.0.1:" + QByteArray::number(service->serverPort());
    qputenv("VAZIV_API_BASE", base);
    qputenv("VAZIV_WEB_BASE", base);
    return service;
}

} // namespace TestSupport
