#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace orvella {

// The user's preferences, kept in QSettings under the keys the rest of the system knows:
// "hasCompletedSetup" (default false), "showTier1" (default true), "captionFontSize" (default 24,
// 16 to 40). One instance serves every window, so a change shows everywhere at once.
class Preferences : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Preferences are made by the application")
    Q_PROPERTY(bool hasCompletedSetup READ hasCompletedSetup WRITE setHasCompletedSetup NOTIFY hasCompletedSetupChanged)
    Q_PROPERTY(bool showTier1 READ showTier1 WRITE setShowTier1 NOTIFY showTier1Changed)
    Q_PROPERTY(double captionFontSize READ captionFontSize WRITE setCaptionFontSize NOTIFY captionFontSizeChanged)

public:
    explicit Preferences(QObject* parent = nullptr);

    bool hasCompletedSetup() const { return hasCompletedSetup_; }
    void setHasCompletedSetup(bool value);
    bool showTier1() const { return showTier1_; }
    void setShowTier1(bool value);
    double captionFontSize() const { return captionFontSize_; }
    void setCaptionFontSize(double value);

signals:
    void hasCompletedSetupChanged();
    void showTier1Changed();
    void captionFontSizeChanged();

private:
    bool hasCompletedSetup_ = false;
    bool showTier1_ = true;
    double captionFontSize_ = 24;
};

}  // namespace orvella
