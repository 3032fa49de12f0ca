# Generates message and gRPC code for .proto files into the build tree and wraps it in a library.
#   action_proto_library(target ROOT <import root> PROTOS <paths relative to ROOT> [DEPS libs])
# Generated headers are included as "<path without .proto>.pb.h".
set(ACTION_GEN_DIR ${CMAKE_BINARY_DIR}/gen)

function(action_proto_library target)
  cmake_parse_arguments(P "" "ROOT" "PROTOS;DEPS" ${ARGN})
  set(sources)
  foreach(proto ${P_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" stem ${proto})
    set(out ${ACTION_GEN_DIR}/${stem})
    add_custom_command(
      OUTPUT ${out}.pb.cc ${out}.pb.h ${out}.grpc.pb.cc ${out}.grpc.pb.h
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ACTION_GEN_DIR}
      COMMAND protobuf::protoc
              --cpp_out=${ACTION_GEN_DIR}
              --grpc_out=${ACTION_GEN_DIR}
              --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
              -I ${P_ROOT} ${P_ROOT}/${proto}
      DEPENDS ${P_ROOT}/${proto} protobuf::protoc gRPC::grpc_cpp_plugin
      COMMENT "Generating code for ${proto}")
    list(APPEND sources ${out}.pb.cc ${out}.grpc.pb.cc)
  endforeach()
  add_library(${target} STATIC ${sources})
  # Generated files declare file-local tables under the same names, so each stays a unit of its own.
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  target_include_directories(${target} PUBLIC ${ACTION_GEN_DIR})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf gRPC::grpc++ ${P_DEPS})
endfunction()
