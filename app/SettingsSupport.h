#pragma once

#include "kit/models/KeychainTokenStore.h"

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace orvella {

// What the settings window needs: the model-hub token in the keyring, and the licence list.
class SettingsSupport : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the application")
    Q_PROPERTY(QVariantList licenses READ licenses CONSTANT)

public:
    explicit SettingsSupport(KeychainTokenStore tokenStore = KeychainTokenStore(), QObject* parent = nullptr)
        : QObject(parent), tokenStore_(std::move(tokenStore)) {}

    Q_INVOKABLE void saveToken(const QString& token) const { tokenStore_.save(token.toStdString()); }
    Q_INVOKABLE void removeToken() const { tokenStore_.remove(); }
    // The stored token is never handed to the view, only whether there is one.
    Q_INVOKABLE bool hasStoredToken() const { return tokenStore_.token().has_value(); }

    // displayName, repo, license and attribution of each model the application installs.
    static QVariantList licenses();

private:
    KeychainTokenStore tokenStore_;
};

}  // namespace orvella
