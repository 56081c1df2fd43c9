#pragma once

#include "app/AppTypes.h"

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace orvella {

// The running session's transcript, in arrival order, as the sidebar's list reads it.
class TranscriptModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The transcript belongs to the application state")

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        VerbatimRole,
        LanguageRole,     // "" when the sentence has none
        AudioStartRole,
        StatusRole,       // the status case name
        SimplifiedTextRole,
        LowConfidenceRole,
    };

    explicit TranscriptModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<TranscriptEntry>& entries() const { return entries_; }
    void append(TranscriptEntry entry);
    // The first entry with this id, or -1.
    int indexOf(const UUID& id) const;
    void setStatus(int row, TranscriptEntry::Status status);
    void clear();

private:
    std::vector<TranscriptEntry> entries_;
};

}  // namespace orvella
