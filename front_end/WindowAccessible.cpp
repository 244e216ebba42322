#include "WindowAccessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>

#include <functional>
#include <utility>

namespace {

// Its text is also offered as read-only text, so that a change travels with its new text as a text-changed
// event: a screen reader that reads it later still hears each status, however soon the next one follows.
class LabelAccessible : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    LabelAccessible(QLabel *label, QAccessible::Role role, std::function<void()> press)
        : QAccessibleWidget(label, role)
        , press(std::move(press))
    {}
    QString text(QAccessible::Text t) const override
    {
        const auto *label = static_cast<const QLabel *>(widget());
        if (t == QAccessible::Name && label->accessibleName().isEmpty())
            return label->text();
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override
    {
        QStringList names = QAccessibleWidget::actionNames();
        if (press)
            names.prepend(pressAction());
        return names;
    }
    void doAction(const QString &action) override
    {
        if (press && action == pressAction())
            press();
        else
            QAccessibleWidget::doAction(action);
    }
    void *interface_cast(QAccessible::InterfaceType t) override
    {
        if (t == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    QString text(int startOffset, int endOffset) const override
    {
        return labelText().mid(startOffset, endOffset < 0 ? -1 : endOffset - startOffset);
    }
    int characterCount() const override { return int(labelText().size()); }
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    void selection(int, int *startOffset, int *endOffset) const override { *startOffset = *endOffset = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    QRect characterRect(int) const override { return QRect(); }
    int offsetAtPoint(const QPoint &) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int, int *startOffset, int *endOffset) const override
    {
        *startOffset = 0;
        *endOffset = characterCount();
        return QString();
    }

private:
    QString labelText() const { return static_cast<const QLabel *>(widget())->text(); }

    std::function<void()> press;
};

} // namespace

QAccessibleInterface *windowAccessibleFactory(const QString &, QObject *object)
{
    // The bar is the program's window (a frame to assistive technology), not a pane inside one.
    if (object && object->isWidgetType() && object->property(AccessibleKind).toString() == u"window")
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Window);
    auto *label = qobject_cast<QLabel *>(object);
    if (!label)
        return nullptr;
    const QString kind = label->property(AccessibleKind).toString();
    if (kind == QLatin1String("status"))
        return new LabelAccessible(label, QAccessible::StatusBar, {});
    if (kind == QLatin1String("link")) {
        // Pressed as a click on it: the window hears it as the link's activation.
        return new LabelAccessible(label, QAccessible::Link,
                                   [label] { Q_EMIT label->linkActivated(label->text()); });
    }
    return nullptr;
}
