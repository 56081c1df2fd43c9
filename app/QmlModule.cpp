#include "app/QmlModule.h"

#include <QQmlEngine>

// Generated with the module: registers its C++ types.
void qml_register_types_Orvella();

namespace orvella {

void prepareQmlEngine(QQmlEngine& engine) {
    static const bool registered = [] {
        qml_register_types_Orvella();
        return true;
    }();
    (void)registered;
    engine.addImportPath(QStringLiteral("qrc:/"));
}

}  // namespace orvella
