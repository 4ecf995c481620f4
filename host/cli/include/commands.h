// The command groups; main() registers each of them.
#pragma once

namespace qorv::host::cli {

class Cli;

void registerInfoCommand(Cli& cli);         // info
void registerDiscoverCommand(Cli& cli);     // discover
void registerDeviceCommands(Cli& cli);      // login, alarms
void registerLiveCommands(Cli& cli);        // live, keyframe
void registerPtzCommand(Cli& cli);          // ptz
void registerRecordCommands(Cli& cli);      // search, playback, download
void registerTalkCommand(Cli& cli);         // talk
void registerConfigCommands(Cli& cli);      // config get|set, io, time-sync
void registerDeviceFileCommands(Cli& cli);  // devices, channels
void registerDemoCommand(Cli& cli);         // demo

// Every group above, and the gateway's (gateway_commands.h) where it is built.
void registerAllCommands(Cli& cli);

}  // namespace qorv::host::cli
