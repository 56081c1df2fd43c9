#pragma once

#include "app/AppTypes.h"
#include "app/MainActor.h"
#include "app/RealBackends.h"
#include "app/TranscriptModel.h"
#include "kit/core/Interfaces.h"
#include "kit/simplification/FrameworkPack.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QQmlEngine;

namespace orvella {

class CaptionPipeline;
class LatencyMetrics;
class Preferences;
class SessionStore;
class SidebarPanelController;

// The application's single state object on the GUI thread (the main actor): what the user picked,
// the live state of the running session, the record of the last finished one, and the components
// of the running session. Work done on other threads comes back through `MainActor`.
class AppState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("AppState is made by the application")

    Q_PROPERTY(int languageIndex READ languageIndex WRITE setLanguageIndex NOTIFY languageChanged)
    Q_PROPERTY(QString languageCode READ languageCode NOTIFY languageChanged)
    Q_PROPERTY(QString languageBaseCode READ languageBaseCode NOTIFY languageChanged)
    Q_PROPERTY(QString frameworkDisplayName READ frameworkDisplayName NOTIFY languageChanged)
    Q_PROPERTY(QStringList languageNames READ languageNames CONSTANT)
    Q_PROPERTY(QString sourceKind READ sourceKind NOTIFY sourceSelectionChanged)
    Q_PROPERTY(QString sourceLabel READ sourceLabel NOTIFY sourceSelectionChanged)
    Q_PROPERTY(QString sourceName READ sourceName NOTIFY sourceSelectionChanged)
    Q_PROPERTY(QString sourceFileName READ sourceFileName NOTIFY sourceSelectionChanged)
    Q_PROPERTY(QVariantList sourceOptions READ sourceOptions NOTIFY sourceOptionsChanged)
    Q_PROPERTY(bool languageDetectionEnabled READ languageDetectionEnabled WRITE setLanguageDetectionEnabled NOTIFY languageDetectionEnabledChanged)
    Q_PROPERTY(bool useRealBackends READ useRealBackends WRITE setUseRealBackends NOTIFY useRealBackendsChanged)
    Q_PROPERTY(QUrl chosenAudioFile READ chosenAudioFileUrl NOTIFY chosenAudioFileChanged)
    Q_PROPERTY(QString statusMessage READ statusMessageText NOTIFY statusMessageChanged)
    Q_PROPERTY(QString phase READ phaseText NOTIFY phaseChanged)
    Q_PROPERTY(bool hasPartial READ hasPartial NOTIFY partialChanged)
    Q_PROPERTY(QString partialText READ partialText NOTIFY partialChanged)
    Q_PROPERTY(orvella::TranscriptModel* transcriptModel READ transcriptModel CONSTANT)
    Q_PROPERTY(int transcriptCount READ transcriptCount NOTIFY transcriptChanged)
    Q_PROPERTY(bool isSimplifying READ isSimplifying NOTIFY transcriptChanged)
    Q_PROPERTY(QString lastEntryStatus READ lastEntryStatus NOTIFY transcriptChanged)
    Q_PROPERTY(float inputLevel READ inputLevel NOTIFY inputLevelChanged)
    Q_PROPERTY(bool hearingSpeech READ hearingSpeech NOTIFY inputLevelChanged)
    Q_PROPERTY(bool reversionActive READ reversionActive NOTIFY reversionActiveChanged)
    Q_PROPERTY(bool hasFinishedSession READ hasFinishedSession NOTIFY finishedSessionChanged)
    Q_PROPERTY(QVariantList summaryTiles READ summaryTiles NOTIFY finishedSessionChanged)
    Q_PROPERTY(bool showSummary READ showSummary WRITE setShowSummary NOTIFY showSummaryChanged)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)
    Q_PROPERTY(QVariantList capturableApps READ capturableAppsList NOTIFY capturableAppsChanged)

public:
    using SourceSelection = orvella::SourceSelection;
    using SessionPhase = orvella::SessionPhase;
    using TranscriptEntry = orvella::TranscriptEntry;

    struct CapturableApp {
        std::int32_t pid = 0;
        QString name;
        friend bool operator==(const CapturableApp&, const CapturableApp&) = default;
    };

    // What makeBackends hands to the pipeline.
    struct Backends {
        std::shared_ptr<ASRBackend> asr;
        std::shared_ptr<SimplifierBackend> simplifier;
        std::shared_ptr<SimplifierBackend> escalation;
        FrameworkPack pack;
    };

    // Modal file panels, replaceable so that tests need no dialog. Each returns the chosen file
    // or nothing when the user cancels.
    using OpenPanel = std::function<std::optional<QUrl>(const QString& startDirectory)>;
    using SavePanel = std::function<std::optional<QUrl>(const QString& proposedName)>;
    // Makes the audio source for a selection; may throw.
    using SourceMaker = std::function<std::shared_ptr<AudioSource>(const SourceSelection&)>;

    explicit AppState(QObject* parent = nullptr);
    ~AppState() override;

    // --- what the user picked
    SpokenLanguage language() const { return language_; }
    void setLanguage(SpokenLanguage language);
    const SourceSelection& sourceSelection() const { return sourceSelection_; }
    void setSourceSelection(const SourceSelection& selection);
    bool languageDetectionEnabled() const { return languageDetectionEnabled_; }
    void setLanguageDetectionEnabled(bool enabled);
    bool useRealBackends() const { return useRealBackends_; }
    void setUseRealBackends(bool use);
    const std::optional<QUrl>& chosenAudioFile() const { return chosenAudioFile_; }

    // --- live state
    const std::optional<QString>& statusMessage() const { return statusMessage_; }
    SessionPhase sessionPhase() const { return phase_; }
    const std::optional<PartialHypothesis>& partial() const { return partial_; }
    const std::vector<TranscriptEntry>& transcript() const { return transcript_.entries(); }
    float inputLevel() const { return inputLevel_; }
    bool reversionActive() const { return reversionActive_; }
    const std::shared_ptr<SessionStore>& finishedSession() const { return finishedSession_; }
    const std::shared_ptr<LatencyMetrics>& finishedMetrics() const { return finishedMetrics_; }
    bool showSummary() const { return showSummary_; }
    void setShowSummary(bool show);
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    const std::vector<CapturableApp>& capturableApps() const { return capturableApps_; }
    void setCapturableApps(std::vector<CapturableApp> apps);

    // Published fields are settable like the rest of the state; the session code is their
    // usual writer, the views and tests may set them too.
    void setPhase(SessionPhase phase);
    void setStatusMessage(std::optional<QString> message);
    void setErrorMessage(std::optional<QString> message);
    void setPartial(std::optional<PartialHypothesis> partial);
    void setInputLevel(float level);
    void setReversionActive(bool active);
    void setChosenAudioFile(std::optional<QUrl> url);
    void setFinishedSession(std::shared_ptr<SessionStore> store, std::shared_ptr<LatencyMetrics> metrics);
    // A new transcript entry for a finished sentence, shown as spoken.
    void appendEntry(const FinalizedSegment& segment);

    // --- the running session
    const std::shared_ptr<CaptionPipeline>& pipeline() const { return pipeline_; }
    const std::shared_ptr<AudioSource>& activeSource() const { return activeSource_; }
    SidebarPanelController* sidebar() const { return sidebar_.get(); }

    // --- operations. start, stop, pause and resume may finish after they return: their work
    // off the GUI thread comes back through the main actor; `sessionStarted`, `sessionStopped`
    // and `startFailed` tell when.
    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void pause();
    Q_INVOKABLE void resume();
    Q_INVOKABLE void chooseAudioFile();
    void requestSimplification(const UUID& entryId);
    Q_INVOKABLE void requestSimplification(const QString& entryId);
    void exportAs(ExportFormat format);
    Q_INVOKABLE void exportAs(int format) { exportAs(static_cast<ExportFormat>(format)); }
    Q_INVOKABLE void refreshCapturableApps();
    Q_INVOKABLE void selectSourceOption(int index);

    // --- seams for the windows and for tests
    void setPanelEnvironment(QQmlEngine* engine, Preferences* preferences);
    void setOpenPanel(OpenPanel panel) { openPanel_ = std::move(panel); }
    void setSavePanel(SavePanel panel) { savePanel_ = std::move(panel); }
    void setSourceMaker(SourceMaker maker) { sourceMaker_ = std::move(maker); }
    void setResourceBundle(ResourceBundle bundle) { bundle_ = std::move(bundle); }
    void setRealBackendBuilders(RealBackendBuilders builders) { builders_ = std::move(builders); }
    // The on-device backends can run now (the toggle's and the backend line's condition).
    bool realBackendsAvailable() const { return orvella::realBackendsAvailable(builders_); }

    // --- what QML reads
    int languageIndex() const { return static_cast<int>(language_); }
    void setLanguageIndex(int index);
    QString languageCode() const { return QString::fromStdString(language_.rawValue()); }
    QString languageBaseCode() const { return QString::fromStdString(language_.baseCode()); }
    QString frameworkDisplayName() const { return QString::fromStdString(language_.framework().displayName()); }
    QStringList languageNames() const;
    QString sourceKind() const { return sourceSelection_.kindName(); }
    QString sourceLabel() const { return sourceSelection_.label(); }
    QString sourceName() const { return sourceSelection_.name; }
    QString sourceFileName() const { return sourceSelection_.url.fileName(); }
    QVariantList sourceOptions() const;
    QUrl chosenAudioFileUrl() const { return chosenAudioFile_.value_or(QUrl()); }
    QString statusMessageText() const { return statusMessage_.value_or(QString()); }
    QString phaseText() const { return phaseName(phase_); }
    bool hasPartial() const { return partial_.has_value(); }
    QString partialText() const { return partial_ ? QString::fromStdString(partial_->text) : QString(); }
    TranscriptModel* transcriptModel() { return &transcript_; }
    int transcriptCount() const { return static_cast<int>(transcript_.entries().size()); }
    bool isSimplifying() const;
    QString lastEntryStatus() const;
    // The level that counts as speech in the windows, compared in the level's own precision.
    bool hearingSpeech() const { return inputLevel_ > 0.02f; }
    bool hasFinishedSession() const { return finishedSession_ != nullptr; }
    QVariantList summaryTiles() const;
    QString errorMessageText() const { return errorMessage_.value_or(QString()); }
    QVariantList capturableAppsList() const;

signals:
    void languageChanged();
    void sourceSelectionChanged();
    void sourceOptionsChanged();
    void languageDetectionEnabledChanged();
    void useRealBackendsChanged();
    void chosenAudioFileChanged();
    void statusMessageChanged();
    void phaseChanged();
    void partialChanged();
    void transcriptChanged();
    void inputLevelChanged();
    void reversionActiveChanged();
    void finishedSessionChanged();
    void showSummaryChanged();
    void errorMessageChanged();
    void capturableAppsChanged();
    void sessionStarted();
    void startFailed();
    void sessionStopped();

private:
    std::shared_ptr<AudioSource> makeSource(const SourceSelection& selection);
    void makeBackends(const FrameworkPack& pack, std::function<void(Backends)> done,
                      std::function<void(std::exception_ptr)> failed);
    void finishStart(Backends backends);
    void failStart(std::exception_ptr error);
    void finishStop(std::shared_ptr<SessionStore> store, std::shared_ptr<LatencyMetrics> metrics);
    void applySimplification(const UUID& id, const std::optional<SimplifiedSegment>& result);
    void tearDownSession();


    MainActor mainActor_;

    SpokenLanguage language_ = SpokenLanguage::frFR;
    SourceSelection sourceSelection_ = SourceSelection::systemAudio();
    bool languageDetectionEnabled_ = true;
    bool useRealBackends_ = false;
    std::optional<QUrl> chosenAudioFile_;
    std::optional<QString> statusMessage_;
    SessionPhase phase_ = SessionPhase::idle;
    std::optional<PartialHypothesis> partial_;
    TranscriptModel transcript_;
    float inputLevel_ = 0;
    bool reversionActive_ = false;
    std::shared_ptr<SessionStore> finishedSession_;
    bool showSummary_ = false;
    std::optional<QString> errorMessage_;
    std::vector<CapturableApp> capturableApps_;

    std::shared_ptr<LatencyMetrics> finishedMetrics_;
    std::shared_ptr<CaptionPipeline> pipeline_;
    std::unique_ptr<SidebarPanelController> sidebar_;
    std::shared_ptr<AudioSource> activeSource_;
    // Consumers of the running session's streams and its file-end watcher.
    TaskSet streamTasks_;
    // Model loading, stopping and on-demand requests: work that must not block the GUI thread.
    TaskSet backgroundTasks_;
    bool stopping_ = false;
    // Bumped at every stop, so that stream items still queued for the GUI thread are dropped.
    std::uint64_t sessionGeneration_ = 0;

    QPointer<QQmlEngine> panelEngine_;
    QPointer<Preferences> panelPreferences_;
    OpenPanel openPanel_;
    SavePanel savePanel_;
    SourceMaker sourceMaker_;
    ResourceBundle bundle_;
    RealBackendBuilders builders_ = RealBackendBuilders::builtIn();
};

}  // namespace orvella
