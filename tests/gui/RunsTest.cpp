#include <QtTest>
class RunsTest : public QObject {
  Q_OBJECT
};
QTEST_MAIN(RunsTest)
#include "RunsTest.moc"
