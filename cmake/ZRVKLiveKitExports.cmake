# What libZRVKLiveKit.so shows a host application: one zrvk_export() entry
# per subsystem, and nothing else. Everything not named here (our internals,
# FFmpeg, librtmp, the stand-ins, C++ templates) stays local to the library.
#
#   zrvk_export(<name>
#     LIBRARY   <static library holding the interface>   (linked in whole)
#     HEADERS   <headers the host needs, from the source root>
#               (installed flat under include/ZRVKLiveKit/; they include
#               one another by file name)
#     FUNCTIONS <exact C names>
#     CLASSES   <C++ class names: members, vtable, typeinfo, thunks>)
#
# A subsystem that lands adds its entry here; the library, the installed
# headers, the version script and the export test all follow from it.

zrvk_export(publishing
  LIBRARY zrvk_publisher
  HEADERS
    publisher/publish.h
    pubBase/publish_types.h
    platform/ZRVKCommonKit/zrvk_common_types.h
  FUNCTIONS
    publish_initialize publish_cleanup
    publish_new_session publish_media_settings publish_free_session publish_session_connect
    publish_get_stats publish_get_brief_stats publish_get_sn
    publish_set_water_mark_state publish_add_water_mark publish_remove_all_water_mark
    publish_update_avcC_extra_data publish_update_ios_avcC_extra_data publish_update_resolution
    publish_send_frame publish_send_frame2
    publish_start_encoded_callback publish_stop_encoded_callback
    publish_force_reconnect_with_new publish_session_respawn
    publish_set_autoadjust_state publish_get_adjust_bitrate
    publish_session_pause publish_session_resume publish_session_send_userdata
    publish_session_notify_stream_status_immediate
    publish_set_cloud_control_info
    publish_set_respawn_key publish_reset_respawn_key)

zrvk_export(face
  LIBRARY zrvk_face
  HEADERS
    face/zr_human_action.h
  FUNCTIONS
    zr_human_action_create zr_human_action_init zr_human_action_detect zr_human_action_detectpic
    zr_human_action_destroy
    zr_mobile_human_action_create zr_mobile_human_action_init zr_mobile_human_action_setparam
    zr_mobile_human_action_detect zr_mobile_human_action_detectpic zr_mobile_human_action_destroy
    zr_mobile_human_action_getversion zr_mobile_human_action_getconfig zr_mobile_human_action_setconfig
    zr_mobile_human_action_release
    test_pthread)

# To come with their subsystems, e.g.:
# zrvk_export(facade LIBRARY zrvk_livekit HEADERS ZRVKLiveKit/ZRVKLive.h ...
#   CLASSES ZRVKLive ZRVKLiveLogger ZRVKLiveKitDelegate ZRVKPublishKit)
# zrvk_export(media FUNCTIONS av_register_protocol my_avformat_find_stream_info ...)
