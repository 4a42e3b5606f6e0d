#include "tools/harness/arm_access.h"

#include "tools/harness/arm_library.h"
#include "tools/harness/check.h"
#include "tools/harness/host_os.h"
#include "winrds/rds_records.h"

#ifdef _WIN64
#include "tools/virtual-arm/arm_channel_client.h"
#endif

namespace harness {

namespace {

#ifdef _WIN64

// A virtual arm in the bridge process, through its control channel.
class ChannelArm : public ArmAccess {
  public:
    // `file`: the library the plug-in loads, when it is not the virtual arm itself.
    ChannelArm(std::shared_ptr<armchannel::ArmControl> control, std::string file)
        : control_(std::move(control)), file_(std::move(file)) {}
    std::string path() override { return file_.empty() ? control_->libraryFile() : file_; }
    bool version(int& major, int& minor, int& build) override {
        return control_->version(major, minor, build);
    }
    TraceCalls traceCalls() override {
        std::shared_ptr<armchannel::ArmControl> control = control_;
        return {[control](char* text, int size) { return control->traceStatus(text, size); },
                [control] { return control->traceServed(); },
                [control] { return control->traceFinished(); }};
    }

  private:
    std::shared_ptr<armchannel::ArmControl> control_;
    std::string file_;
};

#else

// The library loaded in this process.
class LoadedArm : public ArmAccess {
  public:
    explicit LoadedArm(std::unique_ptr<host::ArmLibrary> library) : library_(std::move(library)) {}
    std::string path() override { return library_->path(); }
    bool version(int& major, int& minor, int& build) override {
        using GetVersion = void(KVO_STDCALL*)(RdsVersion*);
        auto getVersion = reinterpret_cast<GetVersion>(library_->symbol("RDS_GetVersion"));
        if (!getVersion) return false;
        RdsVersion version{};  // the library fills in what it knows
        getVersion(&version);
        major = version.major;
        minor = version.minor;
        build = version.build;
        return true;
    }
    TraceCalls traceCalls() override {
        TraceCalls calls;
        if (auto status =
                reinterpret_cast<int (*)(char*, int)>(library_->symbol("va_trace_status")))
            calls.status = status;
        if (auto served = reinterpret_cast<int (*)()>(library_->symbol("va_trace_served")))
            calls.served = served;
        if (auto finished = reinterpret_cast<int (*)()>(library_->symbol("va_trace_finished")))
            calls.finished = finished;
        return calls;
    }

  private:
    std::unique_ptr<host::ArmLibrary> library_;
};

#endif

}  // namespace

void ArmAccess::prepare() {
#ifdef _WIN64
    armchannel::openChannel();
#endif
}

std::unique_ptr<ArmAccess> ArmAccess::find() {
#ifdef _WIN64
    // The bridge looks the library up as the 32-bit plug-in does: the file that lookup gives.
    std::string why;
    std::string path = armLibraryPathAsPlugin(why);
    std::string file = path.empty() ? std::string() : arm::loaderTarget(path).file;
    if (file.empty()) return nullptr;
    auto control =
        armchannel::ArmControl::forDirectory(file.substr(0, file.find_last_of("\\/") + 1));
    if (control->connected()) return std::make_unique<ChannelArm>(std::move(control), "");
    // No virtual arm from that folder: a library there (the recording arm library) loaded one
    // from a folder of its own. Only this harness's bridge reaches this process's channel, so
    // the arm connected last is the one behind that library, the one whose trace ends the
    // session. The session names the library the plug-in loaded, as the i686 harness does.
    control = armchannel::ArmControl::newestConnected();
    if (!control) return nullptr;
    return std::make_unique<ChannelArm>(std::move(control), file);
#else
    std::unique_ptr<host::ArmLibrary> library = host::ArmLibrary::findLoaded();
    if (!library) return nullptr;
    return std::make_unique<LoadedArm>(std::move(library));
#endif
}

}  // namespace harness
