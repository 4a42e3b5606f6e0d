// Probe selection and the plain settings the host sets and reads.
#include <cstring>

#include "driver/kvo_scan3d_cimcore.h"
#include "driver/sensor_entry.h"
#include "winrds/arm_call.h"
#include "winrds/winrds_stub.h"

namespace {

void fillEntry(SensorEntry& entry, int32_t number, const char* label) {
    size_t length = strlen(label) + 1;  // with its NUL; both labels fit the field
    memcpy(entry.label, label, length < sizeof entry.label ? length : sizeof entry.label);
    entry.label[sizeof entry.label - 1] = 0;
    entry.flag = 1;
    entry.value = 0.0;
    entry.number = number;
}

// What an operation answers when the arm library threw in it (its successes are 0).
constexpr int32_t kArmFailed = 1;

}  // namespace

// Each call into the arm library runs under armCall: an exception it throws ends the
// operation with a failure result instead of leaving the plug-in into the host.

int32_t KvoScan3DCimcore::SensorGetList(SensorEntry* list, int32_t /*unused*/, int32_t* count) {
    if (!list || !count) return 0;
    *count = 0;
    if (!winrds::armCall([] { winrds::RDS_ValidateCurrentProbe(); })) return 0;
    fillEntry(list[*count], *count, "Automatic Probe Detection.\n");
    ++*count;
    fillEntry(list[*count], *count, "Manual Select. (conf. box).\n");
    ++*count;
    return *count;
}

int32_t KvoScan3DCimcore::SensorSet(int32_t sensor) {
    if (!winrds::armCall([] { winrds::RDS_ValidateCurrentProbe(); })) return kArmFailed;
    m_sensorIndex.store(sensor);
    if (sensor == 1) {
        m_autoDetect.store(1);
        if (!winrds::armCall([] { winrds::RDS_SetProbeAutoDetect(1); })) return kArmFailed;
    } else {
        m_autoDetect.store(0);
        double diameter = 0.0;
        if (!winrds::armCall([&] {
                winrds::RDS_SetProbeAutoDetect(0);
                diameter = winrds::RDS_GetBallProbeDiameter();
            })) {
            return kArmFailed;
        }
        m_diameter.store(diameter);
    }
    return 0;
}

int32_t KvoScan3DCimcore::SensorGet(int32_t* sensor, double* radius, int32_t* third) {
    int32_t value = m_sensorIndex.load();
    if (!m_measuring.load()) {
        if (!winrds::armCall([] { winrds::RDS_ValidateCurrentProbe(); })) return kArmFailed;
        double diameter = 0.0;
        if (m_autoDetect.load()) {
            // The arm library fills a copy, so that two host threads asking at once never
            // write the kept record together, and no lock is held while the library runs.
            ProbeInfo info;
            {
                std::lock_guard<platform::Mutex> lock(m_probeLock);
                info = m_probeInfo;
            }
            int32_t found = 0;
            if (!winrds::armCall([&] { found = winrds::RDS_GetProbeData(&info); })) {
                return kArmFailed;
            }
            {
                std::lock_guard<platform::Mutex> lock(m_probeLock);
                m_probeInfo = info;
            }
            if (found) {
                diameter = info.ballDiameter;
            } else if (!winrds::armCall([&] { diameter = winrds::RDS_GetBallProbeDiameter(); })) {
                return kArmFailed;
            }
            value = 1;
        } else if (!winrds::armCall([&] { diameter = winrds::RDS_GetBallProbeDiameter(); })) {
            return kArmFailed;
        }
        m_diameter.store(diameter);
    }
    if (sensor) *sensor = value;
    if (radius) *radius = m_diameter.load() * 0.5;
    if (third) *third = 1;
    return 0;
}

int32_t KvoScan3DCimcore::SetDiameter(float diameter) {
    if (diameter != -1.0f) m_diameter.store(static_cast<double>(diameter));
    return 0;
}

int32_t KvoScan3DCimcore::DetectSet(int32_t mode) {
    m_detectMode.store(mode);
    return 0;
}

int32_t KvoScan3DCimcore::DetectGet() {
    return m_detectMode.load();
}

int32_t KvoScan3DCimcore::SoundSet(int32_t on) {
    m_sound.store(on);
    return 0;
}

int32_t KvoScan3DCimcore::SoundGet() {
    return m_sound.load();
}

int32_t KvoScan3DCimcore::MouseSet(int32_t mode) {
    m_mouseMode.store(mode);
    int32_t on = mode == 4 ? 1 : 0;
    return winrds::armCall([on] { winrds::RDS_RemoteMouseFunction(on); }) ? 0 : kArmFailed;
}

int32_t KvoScan3DCimcore::MouseGet() {
    return m_mouseMode.load();
}

int32_t KvoScan3DCimcore::ButtonModeSet(int32_t mode) {
    m_buttonMode.store(mode);
    return 0;
}

int32_t KvoScan3DCimcore::ButtonModeGet() {
    return m_buttonMode.load();
}

int32_t KvoScan3DCimcore::ButtonModeAvailable() {
    return 7;
}

int32_t KvoScan3DCimcore::GetPluginVersion(int32_t /*a*/, int32_t /*b*/) {
    return 0;
}
