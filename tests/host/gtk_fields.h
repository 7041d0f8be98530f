#pragma once

// The GTK window of gtk_fields.py (a text field, a password field and a button), driven through
// its standard input.

#include <QProcess>
#include <string>

namespace kv::test {

class GtkFields {
  public:
    GtkFields() {
        process_.start("/usr/bin/python3", {KV_GTK_FIELDS});
        ready_ = process_.waitForStarted() && waitFor("ready");
    }
    ~GtkFields() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(3000)) {
            process_.kill();
            process_.waitForFinished();
        }
    }
    GtkFields(const GtkFields&) = delete;
    GtkFields& operator=(const GtkFields&) = delete;

    bool ready() const { return ready_; }
    // One command of gtk_fields.py; true once it is done.
    bool send(const std::string& command) {
        process_.write((command + "\n").c_str());
        return waitFor("ok");
    }

  private:
    bool waitFor(const QByteArray& line) {
        for (int i = 0; i < 100; ++i) {
            while (process_.canReadLine())
                if (process_.readLine().trimmed() == line) return true;
            process_.waitForReadyRead(100);
        }
        return false;
    }

    QProcess process_;
    bool ready_ = false;
};

}  // namespace kv::test
