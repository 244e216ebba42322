#pragma once

#include <QApplication>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTimer>

namespace TestSupport {

/// Answers every modal message box with OK while it lives, and keeps what each one showed. Header-only,
/// since only the tests that link Qt Widgets can use it.
class ModalCatcher : public QObject
{
public:
    QStringList texts;
    QStringList titles;
    QList<Qt::TextFormat> formats;
    ModalCatcher()
    {
        timer.setInterval(10);
        connect(&timer, &QTimer::timeout, this, [this] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                texts << box->text();
                titles << box->windowTitle();
                formats << box->textFormat();
                box->done(QMessageBox::Ok);
            }
        });
        timer.start();
    }

private:
    QTimer timer;
};

} // namespace TestSupport
