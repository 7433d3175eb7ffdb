/*
 * Queues work on the application object's event loop, so it runs later even when posted from that
 * same thread.
 */
#include "app/desktop/UiThread.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

namespace bexil::desktop {

UiPost qtUiPost() {
    QPointer<QCoreApplication> app = QCoreApplication::instance();
    return [app](std::function<void()> work) {
        if (!app) return;
        QMetaObject::invokeMethod(app.data(), std::move(work), Qt::QueuedConnection);
    };
}

}  // namespace bexil::desktop
