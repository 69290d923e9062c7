// Launch and teardown of a topology on the orchestrator's event loop.
#include "vortan/lustrix/bases.hpp"
#include "vortan/lustrix/internal.hpp"

#include "vortan/lustrix/server_shutdown.hpp"
#include "vortan/lustrix/signix.hpp"

namespace vortan::lustrix {

namespace {

log::Logger& logger() { return bases_logger(); }

}  // namespace

WorkerEnd& worker_end() {
    // A function-local static, so there is one WorkerEnd per process, created on first use.
    static WorkerEnd end;
    return end;
}

void note_worker_stop(int signum) {
    auto& end = worker_end();
    // Only the first signal is kept; later calls change nothing.
    if (end.signum) return;
    end.signum = signum;
    // An attached cell gets the negated signal number. For example, signal 15 stores -15.
    if (end.cell) end.cell->store(-signum);
}

boost::asio::awaitable<void> BringUpWorkerBase::_launch_topology() {
    throw NotImplementedError("");
    co_return;
}

boost::asio::awaitable<void> BringUpWorkerBase::_tear_down_topology() {
    throw NotImplementedError("");
    co_return;
}

void BringUpWorkerBase::launch_topology() {
    // In help mode nothing is launched and no handlers are installed.
    if (help) return;
    logger().info("Launching topology...");
    logger().debug("Installing signal handlers...");
    // Handlers are installed before the loop runs, so a signal during launch reaches the catch
    // below as SignalError.
    signix::install_signal_handlers();
    try {
        launch_topology_task = event_loop->gather(_launch_topology());
        event_loop->run_until_complete(launch_topology_task);
        // Readiness cleaning and the actual testbed file only happen when the loop run stored no
        // error.
        if (!_loop_stored_exception) {
            logger().info("Topology has been launched.");
            _wait_for_devices_to_be_ready();
            _write_final_actual_tb_yaml_file();
        }
    } catch (const SignalError& e) {
        note_worker_stop(e.signum);
        if (*e.what()) logger().info("Received : {}", e.what());
        if (logger().isEnabledFor(log::DEBUG))
            logger().debug("{}", fmt::join(format_exception(std::current_exception()), ""));
        // The signal error is stored first. TopologyTerminatedDueToSignal is then chained onto it,
        // because an error is already stored.
        _store_exception(std::current_exception());
        _store_exception(TopologyTerminatedDueToSignal());
    } catch (const std::exception& e) {
        if (called_as_context_mgr || runvale) log_phase_failure("launch_topology", e);
        _store_exception(std::current_exception());
    } catch (...) {
        // Any stored error is raised here first; only when none is stored does the original
        // non-std exception propagate.
        _raise_stored_exception_if_present();
        throw;
    }
    // Every other path ends here and raises whatever was stored during launch.
    _raise_stored_exception_if_present();
}

void BringUpWorkerBase::tear_down_topology(bool raise_stored_exception) {
    // skip_teardown is only honoured together with runvale.
    const bool kept_up = skip_teardown && runvale;
    if (kept_up)
        logger().warning(
            "Topology is not being torn down.  It is now the user's responsibility to tear it down manually.");
    // shutting_down_ makes the teardown body run at most once per object.
    if (!help && !kept_up && event_loop && !shutting_down_) {
        logger().info("Tearing down topology...");
        shutting_down_ = true;
        // Runs after both a successful teardown and a std::exception that was stored. With
        // raise_stored_exception, that stored failure is raised after the loop is closed.
        auto finish = [&] {
            event_loop->close();
            if (has_event_loop_policy()) discard_event_loop_policy();
            if (raise_stored_exception) _raise_stored_exception_if_present(false);
        };
        try {
            tear_down_topology_task = event_loop->gather(_tear_down_topology());
            event_loop->run_until_complete(tear_down_topology_task);
            logger().info("Topology has been torn down.");
        } catch (const std::exception& e) {
            teardown_failed_ = true;
            if (called_as_context_mgr || runvale)
                logger().error("tear_down_topology failed due to exception : {}", e.what());
            _store_exception(std::current_exception());
        } catch (...) {
            teardown_failed_ = true;
            // For a non-std exception the loop is still closed and shutdown requested before it is
            // rethrown.
            finish();
            request_bringup_worker_server_shutdown();
            throw;
        }
        finish();
    }
    // Shutdown is requested on every normal return, including when teardown is skipped.
    request_bringup_worker_server_shutdown();
}

}  // namespace vortan::lustrix
