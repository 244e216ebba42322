// Pictures in the real window under the offscreen platform, against the local service: pasted, dropped,
// described, removed and posted with the text; a failure keeps the text and the pictures.
#include "Files.h"
#include "ImageFixtures.h"
#include "ImageStrip.h"
#include "LocalServiceFixture.h"
#include "Outbox.h"
#include "OutboxStore.h"
#include "PostFlow.h"
#include "ScopedHome.h"
#include "ShellOpen.h"
#include "TestSupport.h"
#include "TwitMain.h"
#include "TwitterLib.h"

#include <QAccessible>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

using namespace TestSupport;

namespace {

// The PIN the local service is told to issue; login types this same value back into the input
// line, so the test never has to read a PIN from the service.
const QString Pin = QStringLiteral("3141592");
// Timeout in milliseconds for waits on the service, on image preparation and on the window's
// status; the last test triples it for a wait that spans a delayed reply.
constexpr int Patience = 30000;

// Looks the strip up by object name among the window's descendants and returns null if none has
// that name; some tests check the result with QVERIFY, others use it directly.
TImageStrip *stripOf(TPirlMain &w)
{
    return w.findChild<TImageStrip *>(QStringLiteral("ImageStrip"));
}

// Puts the image on the system clipboard and sends the platform Paste shortcut to the input line,
// so the picture arrives through the window's own key handling rather than a direct call on the
// strip. The clipboard takes ownership of the QMimeData made here.
void pasteImage(TPirlMain &w, const QImage &image)
{
    auto *mime = new QMimeData;
    mime->setImageData(image);
    QGuiApplication::clipboard()->setMimeData(mime);
    QTest::keySequence(w.FlatEdit1, QKeySequence::Paste);
}

} // namespace

// Each test slot gets a fresh temporary home and a fresh local service from init, and both are
// torn down in cleanup; the consumer pair and the shell-open handler are set once for the whole
// run in initTestCase.
class tst_ImageWindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void pasteDescribeAndPost();
    void describeBoxKeys_data();
    void describeBoxKeys();
    void textPasteUnchanged();
    void dropRemoveAndLimits();
    void attachThroughFileDialog();
    void keptInTheOrderAttached();
    void refusedInPlace();
    void refusalStaysUntilEdit();
    void failureKeepsTextAndImages();
    void picturesOutliveRestart();
    void attachedPicturesOutliveKill();
    void classicInterfaceSaysWhy();
    void picturePostNeverStopsTheOneOnTheWire();

private:
    void login(TPirlMain &w);
    // Temporary home for one test; cleanup resets it after the service.
    std::unique_ptr<ScopedHome> home;
    // Local service the window talks to; a test may reset it early so that the next post finds
    // nothing listening.
    std::unique_ptr<LocalService> service;
    // Addresses the window asked the shell to open, collected by the handler from initTestCase
    // instead of launching anything.
    QStringList opened;
};

void tst_ImageWindow::initTestCase()
{
    useConsumerPair();
    // Replaces opening in a browser with recording the address, so the PIN flow in login runs
    // without leaving the test.
    Vaziv::setShellOpenHandler([this](const QString &address) { opened << address; });
}

void tst_ImageWindow::init()
{
    home = std::make_unique<ScopedHome>();
    QVERIFY(home->isValid());
    // Every test starts on interface version 2; classicInterfaceSaysWhy switches to 1 itself, and
    // cleanup unsets the variable either way.
    qputenv("VAZIV_API_VERSION", "2");
    QString error;
    service = startLocalService(&error);
    QVERIFY2(service, qPrintable(error));
    // Every PIN request gets the same known value, which login relies on.
    service->setFixedPin(Pin);
    service->setAnnouncePinOnIssue(true);
}

void tst_ImageWindow::cleanup()
{
    // Teardown runs in the reverse order of init: the service first, then the home.
    service.reset();
    home.reset();
    qunsetenv("VAZIV_API_VERSION");
}

// The first speed button starts the PIN request, and the window shows its prompt in the input line
// once the service has answered. The PIN is then typed there and sent with the other button; login
// counts as done only when the status reads "Ready to send.".
void tst_ImageWindow::login(TPirlMain &w)
{
    QTest::mouseClick(w.JvSpeedButton2, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(w.FlatEdit1->text(), QStringLiteral("Enter PIN here and click on Send button"),
                              Patience);
    w.FlatEdit1->setText(Pin);
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Ready to send."), Patience);
}

void tst_ImageWindow::pasteDescribeAndPost()
{
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    login(w);
    TImageStrip *strip = stripOf(w);
    QVERIFY(strip);
    // Size and status position before any picture, kept so the test can show both the growth and
    // the return to these exact values.
    const QSize before = w.size();
    const int statusY = w.Label1->y();

    w.FlatEdit1->setFocus();
    pasteImage(w, cornerImage(120, 60));
    QTRY_COMPARE_WITH_TIMEOUT(strip->count(), 1, Patience);
    // An image paste attaches a picture and puts no text into the line.
    QVERIFY(w.FlatEdit1->text().isEmpty());
    TImageThumb *thumb = strip->thumbnail(0);
    QCOMPARE(thumb->accessibleName(), QStringLiteral("Image 1 of 1: no description"));
    QVERIFY(!thumb->described());
    // The bar grows by the thumbnails' row, beside the input line, and no more.
    QCOMPARE(w.width(), before.width());
    // Example: with one picture the height becomes the old height plus ThumbSize plus 6, and the
    // width stays the same.
    QCOMPARE(w.height(), before.height() + TImageStrip::ThumbSize + 6);
    QVERIFY(thumb->mapTo(&w, QPoint(0, 0)).y() >= w.FlatEdit1->geometry().bottom());
    QVERIFY(w.Label1->y() > statusY);

    // Tab reaches it; Enter opens its description box.
    QTest::keyClick(w.FlatEdit1, Qt::Key_Tab);
    // Tab moves focus from the input line to the first thumbnail; QTRY retries until the focus
    // change is seen.
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(thumb));
    QTest::keyClick(thumb, Qt::Key_Return);
    QTRY_VERIFY(strip->descriptionBox());
    auto *edit = strip->descriptionBox()->findChild<QPlainTextEdit *>(QStringLiteral("AltTextEdit"));
    QVERIFY(edit);
    // At most 1,000 characters.
    edit->setPlainText(QString(1200, u'x'));
    // The box cuts the 1,200 characters to 1,000 by itself, without any other step.
    QCOMPARE(edit->toPlainText().size(), 1000);
    edit->setPlainText(QStringLiteral("A red corner on white"));
    // OK stores the text and closes the box; the thumbnail's accessible name and described flag
    // follow the stored text.
    strip->descriptionBox()->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
    QTRY_VERIFY(!strip->descriptionBox());
    QCOMPARE(strip->altText(0), QStringLiteral("A red corner on white"));
    QCOMPARE(thumb->accessibleName(), QStringLiteral("Image 1 of 1: A red corner on white"));
    QVERIFY(thumb->described());

    // Spies on the service side, so the check covers what arrived and not only what the window
    // shows.
    QSignalSpy posted(service.get(), &LocalService::statusPosted);
    QSignalSpy images(service.get(), &LocalService::imagesPosted);
    w.FlatEdit1->setText(QStringLiteral("Look at this"));
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Message sent."), Patience);
    QCOMPARE(posted.size(), 1);
    // Argument 1 of statusPosted carries the text; argument 0 is not checked here.
    QCOMPARE(posted.first().at(1).toString(), QStringLiteral("Look at this"));
    QCOMPARE(images.size(), 1);
    // The imagesPosted argument is a QList<PostedImage> wrapped in a QVariant and read back with
    // value<>().
    const auto sent = images.first().at(1).value<QList<LocalService::PostedImage>>();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().mimeType, QByteArray("image/png"));
    QCOMPARE(sent.first().size, QSize(120, 60));
    QCOMPARE(sent.first().altText, QStringLiteral("A red corner on white"));
    // The pictures went with the post; the bar is its old size again.
    QTRY_COMPARE(strip->count(), 0);
    QCOMPARE(w.size(), before);
    QCOMPARE(w.Label1->y(), statusY);
}

void tst_ImageWindow::describeBoxKeys_data()
{
    // Three keys that must all press OK in the description box; the test body runs once for each
    // row.
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::newRow("Return") << int(Qt::Key_Return) << Qt::KeyboardModifiers();
    QTest::newRow("Ctrl+Return") << int(Qt::Key_Return) << Qt::KeyboardModifiers(Qt::ControlModifier);
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier);
}

void tst_ImageWindow::describeBoxKeys()
{
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    login(w);
    TImageStrip *strip = stripOf(w);
    w.FlatEdit1->setFocus();
    pasteImage(w, cornerImage(120, 60));
    pasteImage(w, cornerImage(60, 120));
    QTRY_COMPARE_WITH_TIMEOUT(strip->count(), 2, Patience);
    // With pictures still lacking a description, the status asks for one.
    QVERIFY(w.Label1->text().contains(QStringLiteral("describe")));

    strip->thumbnail(0)->click();
    QTRY_VERIFY(strip->descriptionBox());
    auto *edit = strip->descriptionBox()->findChild<QPlainTextEdit *>(QStringLiteral("AltTextEdit"));
    // Opening the box puts focus in its text edit, so typing goes straight there.
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(edit));
    // A line break typed on purpose is a new line the box shows; Return itself adds none and presses OK.
    QTest::keyClicks(edit, QStringLiteral("A red corner"));
    // Shift+Return inserts a line break, which gives the two blocks checked below.
    QTest::keyClick(edit, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(edit, QStringLiteral("on white"));
    QCOMPARE(edit->blockCount(), 2);
    // The row's key closes the box with OK and adds no line break of its own.
    QTest::keyClick(edit, Qt::Key(key), modifiers);
    QTRY_VERIFY(!strip->descriptionBox());
    // The stored text keeps the typed break as "\n".
    QCOMPARE(strip->altText(0), QStringLiteral("A red corner\non white"));
    // The status no longer asks for the description just given, only for the one still missing.
    QCOMPARE(w.Label1->text(),
             QStringLiteral("Image 2 has no description yet: press Tab and Enter to describe it."));

    strip->thumbnail(1)->click();
    QTRY_VERIFY(strip->descriptionBox());
    edit = strip->descriptionBox()->findChild<QPlainTextEdit *>(QStringLiteral("AltTextEdit"));
    QTest::keyClicks(edit, QStringLiteral("Tall"));
    QTest::keyClick(edit, Qt::Key(key), modifiers);
    QTRY_VERIFY(!strip->descriptionBox());
    QCOMPARE(strip->altText(1), QStringLiteral("Tall"));
    // With both pictures described, the status stops asking and only confirms.
    QCOMPARE(w.Label1->text(), QStringLiteral("Image described."));
}

void tst_ImageWindow::textPasteUnchanged()
{
    // Never shown: a text paste needs no exposed window.
    TPirlMain w;
    auto *mime = new QMimeData;
    mime->setText(QStringLiteral("plain words"));
    QGuiApplication::clipboard()->setMimeData(mime);
    QTest::keySequence(w.FlatEdit1, QKeySequence::Paste);
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("plain words"));
    QCOMPARE(stripOf(w)->count(), 0);
    // preparing() false shows that a text paste started no image work either.
    QVERIFY(!stripOf(w)->preparing());
}

void tst_ImageWindow::dropRemoveAndLimits()
{
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    TImageStrip *strip = stripOf(w);
    // A camera JPEG written to a temporary file, to be dropped as a local URL.
    QTemporaryDir dir;
    const QString camera = dir.filePath(QStringLiteral("photo.jpg"));
    QFile file(camera);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(cameraJpeg());
    file.close();

    QMimeData mime;
    // The same file given twice gives two pictures; duplicates are not merged.
    mime.setUrls({QUrl::fromLocalFile(camera), QUrl::fromLocalFile(camera)});
    // The drag enter has to be accepted before the window gets the drop.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &drop);
    QVERIFY(drop.isAccepted());
    QTRY_COMPARE_WITH_TIMEOUT(strip->count(), 2, Patience);
    QCOMPARE(strip->thumbnail(1)->accessibleName(), QStringLiteral("Image 2 of 2: no description"));
    // Dropped files are prepared as the others: upright and without their EXIF block.
    QCOMPARE(strip->preparedImages().first().size, QSize(32, 64));
    QVERIFY(!strip->preparedImages().first().bytes.contains(GpsMarker));

    // Two more make four, the most the strip holds.
    strip->attachImage(cornerImage());
    strip->attachImage(cornerImage());
    QTRY_COMPARE_WITH_TIMEOUT(strip->count(), 4, Patience);
    // The fifth is refused at once; the count is checked with no wait.
    strip->attachImage(cornerImage());
    QCOMPARE(strip->count(), 4);
    QCOMPARE(w.Label1->text(), QStringLiteral("Image not attached."));
    QVERIFY(w.Label1->toolTip().contains(u"at most four"));

    // Delete removes the focused one; the names count again.
    strip->thumbnail(1)->setFocus();
    // Deleting index 1 shifts the later ones down, so the former fourth picture becomes "Image 3
    // of 3" and focus goes to the thumbnail now at index 1.
    QTest::keyClick(strip->thumbnail(1), Qt::Key_Delete);
    QTRY_COMPARE(strip->count(), 3);
    QCOMPARE(strip->thumbnail(2)->accessibleName(), QStringLiteral("Image 3 of 3: no description"));
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(strip->thumbnail(1)));
    // Remove in the description box.
    strip->describe(0);
    QTRY_VERIFY(strip->descriptionBox());
    strip->descriptionBox()->findChild<QPushButton *>(QStringLiteral("RemoveImage"))->click();
    QTRY_COMPARE(strip->count(), 2);
    // Removing index 0 twice empties the strip from the front.
    strip->removePicture(0);
    strip->removePicture(0);
    QCOMPARE(strip->count(), 0);
    QCOMPARE(w.height(), 53);

    // An animated GIF goes alone.
    strip->attachData(animatedGif(2), QStringLiteral("a.gif"));
    QTRY_COMPARE_WITH_TIMEOUT(strip->count(), 1, Patience);
    // The refusal of a second picture beside the GIF shows in the tool tip after a wait, and the
    // count stays 1.
    strip->attachImage(cornerImage());
    QTRY_VERIFY_WITH_TIMEOUT(w.Label1->toolTip().contains(u"goes alone"), Patience);
    QCOMPARE(strip->count(), 1);
}

void tst_ImageWindow::attachThroughFileDialog()
{
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    TImageStrip *strip = stripOf(w);
    // The Pictures folder is created so the dialog can start there.
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    QVERIFY(QDir().mkpath(pictures));
    QTemporaryDir elsewhere;
    // One copy in Pictures and one in another folder, to show where the next dialog opens.
    for (const QString &path :
         {pictures + QStringLiteral("/photo.jpg"), elsewhere.filePath(QStringLiteral("b.jpg"))}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(cameraJpeg());
    }
    // Qt's own dialog, as where no platform dialog is there; a typed name and Return close it, as Open does.
    const auto choose = [&](const QString &expectedFolder, const QString &typed) {
        // Each call of choose opens the strip's dialog, checks its starting folder, types a name
        // and presses Return.
        strip->chooseFiles();
        QFileDialog *dialog = nullptr;
        // The double parentheses assign inside the condition, so QTRY keeps looking until the
        // dialog exists.
        QTRY_VERIFY((dialog = w.findChild<QFileDialog *>(QStringLiteral("AttachImageDialog"))));
        // Canonical paths are compared, so differences in spelling of the same folder do not
        // count.
        QCOMPARE(QDir(dialog->directory()).canonicalPath(), QDir(expectedFolder).canonicalPath());
        // The name line of Qt's widget-based file dialog.
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        name->setText(typed);
        QTest::keyClick(name, Qt::Key_Return);
        QTRY_VERIFY(!w.findChild<QFileDialog *>(QStringLiteral("AttachImageDialog")));
    };
    // The first dialog opens in Pictures.
    choose(pictures, QStringLiteral("photo.jpg"));
    QTRY_COMPARE_WITH_TIMEOUT(strip->count(), 1, Patience);
    // A full path typed into the name line picks a file outside the folder shown; the dialog still
    // started in Pictures.
    choose(pictures, elsewhere.filePath(QStringLiteral("b.jpg")));
    QTRY_COMPARE_WITH_TIMEOUT(strip->count(), 2, Patience);
    // The next one opens where the last picture came from.
    strip->chooseFiles();
    QFileDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = w.findChild<QFileDialog *>(QStringLiteral("AttachImageDialog"))));
    QCOMPARE(QDir(dialog->directory()).canonicalPath(), QDir(elsewhere.path()).canonicalPath());
    // Cancelling attaches nothing.
    dialog->reject();
    QCOMPARE(strip->count(), 2);
}

void tst_ImageWindow::keptInTheOrderAttached()
{
    // The first takes longer to prepare than the second; each keeps its place all the same.
    TPirlMain w;
    TImageStrip *strip = stripOf(w);
    // The large noise image is the slow one; the small corner image is attached after it.
    strip->attachImage(noiseImage(900, 900));
    strip->attachImage(cornerImage(64, 32));
    QTRY_COMPARE_WITH_TIMEOUT(strip->count(), 2, Patience);
    QCOMPARE(strip->preparedImages().at(0).size, QSize(900, 900));
    QCOMPARE(strip->preparedImages().at(1).size, QSize(64, 32));
    // Thumbnail names count from 1, so index 0 is "ImageThumb1".
    QCOMPARE(strip->thumbnail(0)->objectName(), QStringLiteral("ImageThumb1"));
}

void tst_ImageWindow::refusedInPlace()
{
    TPirlMain w;
    TImageStrip *strip = stripOf(w);
    // Data that does not decode is refused with a reason and leaves nothing in the strip.
    strip->attachData(QByteArray("\xFF\xD8\xFF\xE0 not really a JPEG"), QStringLiteral("broken.jpg"));
    QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Image not attached."), Patience);
    QVERIFY(w.Label1->toolTip().contains(u"cannot be read"));
    QCOMPARE(strip->count(), 0);
    QCOMPARE(w.height(), 53);
}

// The refusal is read before the count takes its place: the release of the paste's keys keeps it, with its
// reason in the tool tip; an edit of the line brings the count back, in the count's colour.
void tst_ImageWindow::refusalStaysUntilEdit()
{
    // Login data is written to the home before the window is built; with it, the status later
    // shows the character count.
    QVERIFY(home->writeLogin("tok\r\nsec\r\n"));
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The count's colour, recorded before any refusal changes the status.
    const QColor counting = w.Label1->palette().color(QPalette::WindowText);
    TImageStrip *strip = stripOf(w);
    strip->attachData(QByteArray("\xFF\xD8\xFF\xE0 not really a JPEG"), QStringLiteral("broken.jpg"));
    QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Image not attached."), Patience);
    // Releasing the paste's keys does not restore the count over the refusal.
    QTest::keyRelease(w.FlatEdit1, Qt::Key_V, Qt::ControlModifier);
    QTest::keyRelease(w.FlatEdit1, Qt::Key_Control);
    QCOMPARE(w.Label1->text(), QStringLiteral("Image not attached."));
    QVERIFY(w.Label1->toolTip().contains(u"cannot be read"));
    // An edit brings the count back: one character typed into the empty line gives 279.
    QTest::keyClick(w.FlatEdit1, Qt::Key_A);
    QCOMPARE(w.Label1->text(), QStringLiteral("279 characters left."));
    QCOMPARE(w.Label1->palette().color(QPalette::WindowText), counting);
}

void tst_ImageWindow::failureKeepsTextAndImages()
{
    TPirlMain w;
    // The login flow also works in a window that was never shown.
    login(w);
    TImageStrip *strip = stripOf(w);
    strip->attachImage(cornerImage());
    QTRY_COMPARE_WITH_TIMEOUT(strip->count(), 1, Patience);
    strip->setAltText(0, QStringLiteral("kept"));

    // The service stops taking posts after one: the picture is uploaded, the post refused.
    service->setRateLimit(1);
    w.FlatEdit1->setText(QStringLiteral("first, no picture"));
    // The picture is removed, so the first post is text only and uses up the one post allowed.
    strip->removePicture(0);
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Message sent."), Patience);
    strip->attachImage(cornerImage());
    QTRY_COMPARE_WITH_TIMEOUT(strip->count(), 1, Patience);
    // The description has to be set again on the new picture.
    strip->setAltText(0, QStringLiteral("kept"));
    w.FlatEdit1->setText(QStringLiteral("second, with a picture"));
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Error communicating with Twitter."),
                              Patience);
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("second, with a picture"));
    QCOMPARE(strip->count(), 1);
    QCOMPARE(strip->altText(0), QStringLiteral("kept"));
    // The upload went through before the post was refused, and its media id is kept in the strip's
    // upload state.
    QCOMPARE(service->mediaUploads(), 1);
    QVERIFY(!strip->uploadState().first().mediaId.isEmpty());

    // Sent again: the picture the service has is not uploaded a second time.
    service->setRateLimit(0);
    QSignalSpy images(service.get(), &LocalService::imagesPosted);
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Message sent."), Patience);
    // Still one upload: the kept media id is reused when the post is sent again.
    QCOMPARE(service->mediaUploads(), 1);
    QCOMPARE(images.size(), 1);
    QCOMPARE(strip->count(), 0);

    // A service out of reach: nothing is posted, the text and the picture stay.
    strip->attachImage(cornerImage());
    QTRY_COMPARE_WITH_TIMEOUT(strip->count(), 1, Patience);
    // Destroying the service leaves nothing to answer the next post.
    service.reset();
    w.FlatEdit1->setText(QStringLiteral("third"));
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Error communicating with Twitter."),
                              Patience);
    // The tool tip carries the reason the status line leaves out.
    QVERIFY(!w.Label1->toolTip().isEmpty());
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("third"));
    QCOMPARE(strip->count(), 1);
}

void tst_ImageWindow::picturesOutliveRestart()
{
    // Lists the picture copies the outbox keeps on disk, matched by the "image-" prefix.
    const QString folder = home->outboxFolder();
    const auto copies = [&folder] {
        return QDir(folder).entryList({QStringLiteral("image-*")}, QDir::Files);
    };
    QByteArray keptBytes;
    {
        TPirlMain w;
        login(w);
        service->setRateLimit(1);
        w.FlatEdit1->setText(QStringLiteral("first, no picture"));
        QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Message sent."), Patience);
        TImageStrip *strip = stripOf(w);
        strip->attachImage(cornerImage());
        QTRY_COMPARE_WITH_TIMEOUT(strip->count(), 1, Patience);
        strip->setAltText(0, QStringLiteral("kept"));
        keptBytes = strip->images().first().bytes;
        w.FlatEdit1->setText(QStringLiteral("second, with a picture"));
        QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Error communicating with Twitter."),
                                  Patience);
        QCOMPARE(copies().size(), 1);
        // The copy is readable and writable by its owner only.
        QCOMPARE(fileMode(folder + u'/' + copies().first()), 0600);
    }
    // What a kill in the middle of a post leaves: its entry, still sending, with its picture's copy.
    const QByteArray killedBytes = encodedImage(cornerImage(20, 10), "PNG");
    {
        // A second Outbox over the same folder records a post that is still sending, as a killed
        // run would leave it; its scope ends before the next window loads the folder.
        Vaziv::Outbox::Outbox other(folder);
        other.load();
        other.beginPost(QStringLiteral("killed while sending"), {QStringLiteral("twitter")}, {},
                        {{killedBytes, "image/png", QStringLiteral("from the kill"), QSize(20, 10), false}});
    }

    // The new window restores the failed post's text and picture from the outbox.
    TPirlMain w;
    TImageStrip *strip = stripOf(w);
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("second, with a picture"));
    QCOMPARE(strip->count(), 1);
    QCOMPARE(strip->altText(0), QStringLiteral("kept"));
    QCOMPARE(strip->images().first().bytes, keptBytes);
    // Up swaps the line's text and its picture with the kept text and its own, and back.
    QTest::keyClick(w.FlatEdit1, Qt::Key_Up);
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("killed while sending"));
    QCOMPARE(strip->count(), 1);
    QCOMPARE(strip->altText(0), QStringLiteral("from the kill"));
    QCOMPARE(strip->images().first().bytes, killedBytes);
    QTest::keyClick(w.FlatEdit1, Qt::Key_Up);
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("second, with a picture"));
    QCOMPARE(strip->altText(0), QStringLiteral("kept"));

    service->setRateLimit(0);
    QSignalSpy posted(service.get(), &LocalService::imagesPosted);
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Message sent."), Patience);
    QCOMPARE(posted.size(), 1);
    const auto images = posted.first().at(1).value<QList<LocalService::PostedImage>>();
    QCOMPARE(images.size(), 1);
    QCOMPARE(images.first().altText, QStringLiteral("kept"));
    QCOMPARE(strip->count(), 0);
    // Confirmed: its copy goes; the text behind Up keeps its own.
    QCOMPARE(copies().size(), 1);
    QCOMPARE(fileBytes(folder + u'/' + copies().first()), killedBytes);
}

void tst_ImageWindow::attachedPicturesOutliveKill()
{
    const QString folder = home->outboxFolder();
    {
        TPirlMain w;
        login(w);
        TImageStrip *strip = stripOf(w);
        strip->attachImage(cornerImage());
        QTRY_COMPARE_WITH_TIMEOUT(strip->count(), 1, Patience);
        strip->setAltText(0, QStringLiteral("described before the kill"));
        QTest::keyClicks(w.FlatEdit1, QStringLiteral("half typed"));
        // What a kill would leave now: the picture and its description are on disk already.
        const std::optional<Vaziv::Outbox::Draft> draft = Vaziv::Outbox::Store(folder).load(false).draft;
        QVERIFY(draft);
        QCOMPARE(draft->images.size(), 1);
        QCOMPARE(draft->images.first().altText, QStringLiteral("described before the kill"));
    }
    TPirlMain w;
    TImageStrip *strip = stripOf(w);
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("half typed"));
    QCOMPARE(strip->count(), 1);
    QCOMPARE(strip->altText(0), QStringLiteral("described before the kill"));
    // Sent and confirmed: neither the draft nor the copy is left.
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Message sent."), Patience);
    QCOMPARE(strip->count(), 0);
    // After the send is confirmed, the outbox folder holds no files at all.
    QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList());
}

void tst_ImageWindow::classicInterfaceSaysWhy()
{
    // Version 1 is set before the window is built; cleanup unsets it afterwards.
    qputenv("VAZIV_API_VERSION", "1");
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The Menu key opens the window menu.
    QTest::keyClick(w.FlatEdit1, Qt::Key_Menu);
    QMenu *menu = nullptr;
    QTRY_VERIFY((menu = w.findChild<QMenu *>(QStringLiteral("WindowMenu"))));
    QAction *attach = nullptr;
    for (QAction *action : menu->actions())
        if (action->text().remove(u'&') == u"Attach image...")
            attach = action;
    QVERIFY(attach);
    QVERIFY(!attach->isEnabled());
    QVERIFY(attach->toolTip().contains(u"VAZIV_API_VERSION=2"));
    // The menu is closed so it does not stay open while the paste below is sent.
    menu->close();

    // A paste under version 1 is refused with the same reason in the tool tip.
    pasteImage(w, cornerImage());
    QCOMPARE(stripOf(w)->count(), 0);
    QCOMPARE(w.Label1->text(), QStringLiteral("Image not attached."));
    QVERIFY(w.Label1->toolTip().contains(u"VAZIV_API_VERSION=2"));
}

// Generates main, which runs every private slot as a test; with the widgets headers included it
// builds a QApplication.
QTEST_MAIN(tst_ImageWindow)
// A post with pictures sent while a text post is on the wire never stops that one, which the service may
// already have taken: its text and pictures stay in the bar until the one before it has ended.
void tst_ImageWindow::picturePostNeverStopsTheOneOnTheWire()
{
    TPirlMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    login(w);
    TImageStrip *strip = stripOf(w);
    QVERIFY(strip);
    // Each post reply is held back 1500 ms, so the first post stays in flight.
    service->setPostReplyDelay(1500);
    QSignalSpy posted(service.get(), &LocalService::statusPosted);
    w.FlatEdit1->setText(QStringLiteral("first thought"));
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    // The service already has the first post while its reply is still held back.
    QTRY_COMPARE_WITH_TIMEOUT(posted.size(), 1, Patience);

    w.FlatEdit1->setFocus();
    pasteImage(w, cornerImage(40, 20));
    QTRY_COMPARE_WITH_TIMEOUT(strip->count(), 1, Patience);
    w.FlatEdit1->setText(QStringLiteral("with a picture"));
    // A send while another post is in flight leaves the text and the picture in place at once.
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QCOMPARE(w.FlatEdit1->text(), QStringLiteral("with a picture"));
    QCOMPARE(strip->count(), 1);

    // The wait spans the delayed reply, hence three times the usual timeout.
    QTRY_COMPARE_WITH_TIMEOUT(w.Label1->text(), QStringLiteral("Message sent."), 3 * Patience);
    // The delay is lifted only after nothing is in flight; by then the service has seen one
    // status, and no unsent text is kept.
    QTRY_VERIFY_WITH_TIMEOUT(!w.posts()->inFlight(), Patience);
    service->setPostReplyDelay(0);
    QCOMPARE(posted.size(), 1);
    QVERIFY(w.unsentTexts()->unsent().isEmpty());

    // Sent again once the line is free, it goes whole.
    QSignalSpy images(service.get(), &LocalService::imagesPosted);
    // Clicking again sends the picture post in full, so the service sees a second status together
    // with the images.
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(images.size(), 1, Patience);
    QCOMPARE(posted.size(), 2);
    QCOMPARE(posted.last().at(1).toString(), QStringLiteral("with a picture"));
    QTRY_COMPARE(strip->count(), 0);
}

#include "tst_imagewindow.moc"
