#include "app/Accessibility.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QQuickItem>

namespace orvella {

namespace {

// Qt Quick's own interface of an item, with the corrected name and state; everything else is
// Qt Quick's. Both live in the accessibility cache, the wrapper under the item.
class CorrectedItem : public QAccessibleInterface {
public:
    CorrectedItem(QQuickItem* item, QAccessibleInterface* quick)
        : item_(item), quick_(quick), quickId_(QAccessible::uniqueId(quick)) {}
    ~CorrectedItem() override { QAccessible::deleteAccessibleInterface(quickId_); }

    bool isValid() const override { return quick_->isValid(); }
    QObject* object() const override { return item_; }
    QWindow* window() const override { return quick_->window(); }
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(QAccessible::Relation match) const override {
        return quick_->relations(match);
    }
    QAccessibleInterface* focusChild() const override { return quick_->focusChild(); }
    QAccessibleInterface* childAt(int x, int y) const override { return quick_->childAt(x, y); }
    QAccessibleInterface* parent() const override { return quick_->parent(); }
    QAccessibleInterface* child(int index) const override { return quick_->child(index); }
    int childCount() const override { return quick_->childCount(); }
    int indexOfChild(const QAccessibleInterface* child) const override { return quick_->indexOfChild(child); }
    void setText(QAccessible::Text t, const QString& text) override { quick_->setText(t, text); }
    QRect rect() const override { return quick_->rect(); }
    QAccessible::Role role() const override { return quick_->role(); }
    QColor foregroundColor() const override { return quick_->foregroundColor(); }
    QColor backgroundColor() const override { return quick_->backgroundColor(); }
    void* interface_cast(QAccessible::InterfaceType type) override { return quick_->interface_cast(type); }

    QString text(QAccessible::Text t) const override {
        QString text = quick_->text(t);
        // A password field loses the name given to it; like a field with no name, it is then
        // named by its placeholder, which Qt gives as the description.
        if (t == QAccessible::Name && text.isEmpty() && quick_->role() == QAccessible::EditableText)
            text = quick_->text(QAccessible::Description);
        return text;
    }

    QAccessible::State state() const override {
        QAccessible::State state = quick_->state();
        if (!item_->isEnabled()) {
            state.disabled = true;
            state.focusable = false;
        }
        if (quick_->role() == QAccessible::StaticText) state.focusable = false;
        return state;
    }

private:
    QQuickItem* item_;
    QAccessibleInterface* quick_;
    QAccessible::Id quickId_;
};

thread_local bool makingQuickInterface = false;

// Asked first for the item's own class: Qt Quick's factory answers only further up, at QQuickItem.
QAccessibleInterface* correctedItems(const QString&, QObject* object) {
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item || makingQuickInterface) return nullptr;
    makingQuickInterface = true;
    QAccessibleInterface* quick = QAccessible::queryAccessibleInterface(item);
    makingQuickInterface = false;
    if (!quick) return nullptr;
    return new CorrectedItem(item, quick);
}

}  // namespace

void installAccessibilityCorrections() {
    static const bool installed = [] {
        QAccessible::installFactory(correctedItems);
        return true;
    }();
    (void)installed;
}

}  // namespace orvella
