// The controlling end of the virtual arm's channel (arm_channel.h): a test or host drives a
// virtual arm that another process loads (the 64-bit plug-in's bridge) with the calls of
// virtual_arm.h, as if it had loaded the arm itself. Windows only.
//
// The arm may come and go: calls are often made before any process has loaded it, and a bridge
// may end and a fresh one load a fresh arm. So this side keeps what was set since the last
// reset and hands it to every arm that connects, in order, before that arm answers its first
// entry point call: the settings (version, results, error text, diameter, probe data, blocking,
// hangs, sample limit) to each arm, the script items and an armed raise to the first arm that
// takes them. The call log is kept here, fed line by line by the arms, so it outlives them.
// Questions asked while no arm is connected get the answers of a fresh arm (no waits, nothing
// delivered, no trace); a wait for the queue to be consumed waits for an arm to come first.
#pragma once

#include <memory>
#include <string>

namespace armchannel {

// Opens the channel once per process and names it in this process's environment, so that
// the processes started from now on reach it. False when no pipe could be made.
bool openChannel();

// The virtual arm loaded from one folder, by whichever process loads it.
class ArmControl {
  public:
    // The control of the arm whose library lies in `directory` (opens the channel). Every
    // call for the same folder gives the same control.
    static std::shared_ptr<ArmControl> forDirectory(const std::string& directory);
    // The control of the folder whose arm connected last, while an arm of it is connected;
    // null when none is. For a virtual arm that another library loaded from its own folder
    // (the recording arm library in front of it), which no lookup by the plug-in's folder finds.
    static std::shared_ptr<ArmControl> newestConnected();

    // As their va_ namesakes in virtual_arm.h.
    void reset();
    void setVersion(int major, int minor, int build);
    void setConnectResult(int result);
    void setResetResult(int result);
    void setErrorText(const char* text);
    void setErrorUnterminated(int on);
    void setBallDiameter(double diameter);
    void setProbeData(int result, double diameter);
    void queueSample(double x, double y, double z, double i, double j, double k, int button1,
                     int button2);
    void queueEvent(int button1, int button2);
    void fireEventAsync(int button1, int button2);
    void setBlocking(int on);
    void setSampleLimit(int count);
    void setRaise(const char* entryPoint);
    void setHang(const char* entryPoint, int on);
    int waitUntilConsumed(int timeoutMs);
    int waitsInProgress();
    int samplesDelivered();
    // The log of every arm from this folder since the last reset or clear, lines in the order
    // each arm logged them.
    int logText(char* buffer, int size);
    int logCount();
    void logClear();
    // As in trace_replay.h, of the arm connected now.
    int traceStatus(char* text, int size);
    int traceServed();
    int traceFinished();

    // The arm connected now: its RDS_GetVersion (false without an arm, or without that entry
    // point), its library file ("" without an arm).
    bool version(int& major, int& minor, int& build);
    std::string libraryFile();
    // Arms from this folder that have connected so far, and whether one is connected now.
    int instances();
    bool connected();

    struct State;
    explicit ArmControl(State* state) : m_state(state) {}

  private:
    State* m_state;  // owned by the channel, which lives as long as the process
};

}  // namespace armchannel
