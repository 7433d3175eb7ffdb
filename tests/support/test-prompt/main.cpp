// A small prompt for the accessibility tree's tests: a message box (or, with
// --password, a dialog with a password field) whose buttons are given on the
// command line. Pressing one prints "pressed <label>" and ends the program.

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("bexil-test-prompt");
    QStringList args = QApplication::arguments();
    auto option = [&](const QString& name) {
        int at = args.indexOf(name);
        return at >= 0 && at + 1 < args.size() ? args[at + 1] : QString();
    };
    QString title = option("--caption"), text = option("--message");
    QStringList labels = option("--buttons").split(',', Qt::SkipEmptyParts);

    auto pressed = [](const QString& label) {
        std::printf("pressed %s\n", label.toStdString().c_str());
        std::fflush(stdout);
        QApplication::quit();
    };

    QDialog* window = nullptr;
    if (args.contains("--password")) {
        auto* dialog = new QDialog;
        auto* layout = new QVBoxLayout(dialog);
        layout->addWidget(new QLabel(text));
        auto* field = new QLineEdit;
        field->setEchoMode(QLineEdit::Password);
        layout->addWidget(field);
        auto* box = new QDialogButtonBox;
        for (const auto& label : labels) {
            auto* button = box->addButton(label, QDialogButtonBox::ActionRole);
            QObject::connect(button, &QPushButton::clicked, [=] { pressed(label); });
        }
        layout->addWidget(box);
        window = dialog;
    } else {
        auto* box = new QMessageBox;
        box->setText(text);
        for (const auto& label : labels) {
            auto* button = box->addButton(label, QMessageBox::ActionRole);
            QObject::disconnect(button, nullptr, box, nullptr);
            QObject::connect(button, &QPushButton::clicked, [=] { pressed(label); });
        }
        window = box;
    }
    window->setWindowTitle(title);
    window->show();
    std::printf("shown\n");
    std::fflush(stdout);
    return QApplication::exec();
}
