"""The control API through the Connect project's Python client, used as it comes. Usage:

    python connect_client.py <descriptor set> <base url> <binary|json>

The descriptor set is what protoc writes for the API's .proto files (--descriptor_set_out,
--include_imports); the message classes and the service's client are made from it here, as the
code generator would write them. Prints what the cluster and the calls said, one line each, then
what a client that compresses its requests is told.
"""

import re
import sys

from connectrpc.client import ConnectClientSync
from connectrpc.codec import proto_binary_codec, proto_json_codec
from connectrpc.errors import ConnectError
from connectrpc.method import IdempotencyLevel, MethodInfo, StreamType
from protobuf import Oneof
from protobuf.wkt import FileDescriptorSet

STREAM_TYPES = {
    "unary": StreamType.UNARY,
    "server_streaming": StreamType.SERVER_STREAM,
    "client_streaming": StreamType.CLIENT_STREAM,
    "bidi_streaming": StreamType.BIDI_STREAM,
}
IDEMPOTENCY = {
    0: IdempotencyLevel.UNKNOWN,
    1: IdempotencyLevel.NO_SIDE_EFFECTS,
    2: IdempotencyLevel.IDEMPOTENT,
}


def snake_case(name):
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name).lower()


def client_class(service):
    """A client of `service` (a DescService) with one method for each of its calls, named and
    shaped as the generated client's: unary calls give the answer, server streams an iterator."""

    def call(info):
        execute = {
            StreamType.UNARY: ConnectClientSync.execute_unary,
            StreamType.SERVER_STREAM: ConnectClientSync.execute_server_stream,
            StreamType.CLIENT_STREAM: ConnectClientSync.execute_client_stream,
            StreamType.BIDI_STREAM: ConnectClientSync.execute_bidi_stream,
        }[info.stream_type]

        def method(self, request, *, headers=None, timeout_ms=None):
            return execute(self, request=request, method=info, headers=headers,
                           timeout_ms=timeout_ms)
        return method

    methods = {}
    for m in service.methods:
        info = MethodInfo(name=m.name, service_name=service.type_name, input=m.input.type,
                          output=m.output.type, stream_type=STREAM_TYPES[m.method_kind],
                          idempotency_level=IDEMPOTENCY[int(m.idempotency)])
        methods[snake_case(m.name)] = call(info)
    return type(f"{service.name}ClientSync", (ConnectClientSync,), methods)


def main():
    descriptors, base, form = sys.argv[1:4]
    with open(descriptors, "rb") as f:
        registry = FileDescriptorSet.from_binary(f.read()).to_registry()
    message = lambda name: registry.message(f"tavrin.v1.{name}").type  # noqa: E731
    ClusterServiceClient = client_class(registry.service("tavrin.v1.ClusterService"))

    codec = proto_binary_codec() if form == "binary" else proto_json_codec(registry)
    # The API takes its requests uncompressed; the client would gzip them unless told.
    with ClusterServiceClient(base, codec=codec, send_compression=None, timeout_ms=20000) as client:
        got = client.get_cluster(message("GetClusterRequest")())
        print(f"cluster: {got.cluster.name}", flush=True)
        # A watch never ends by itself: its first event is the cluster as it is.
        for event in client.watch_cluster(message("WatchClusterRequest")()):
            match event.event:
                case Oneof(field="snapshot", value=snapshot):
                    print(f"watched: {snapshot.name}", flush=True)
                    break
        # A refusal reaches the client as its code and its text.
        try:
            client.remove_member(message("RemoveMemberRequest")())
            print("removed", flush=True)
        except ConnectError as e:
            print(f"refused: {e.code.value}: {e.message}", flush=True)
        # A request over the API's body limit: the refusal reaches the client as a Connect error,
        # not as a broken write of the body.
        try:
            client.update_cluster(message("UpdateClusterRequest")(name="x" * (3 << 20)))
            print("too large: taken", flush=True)
        except ConnectError as e:
            print(f"too large: {e.code.value}: {e.message}", flush=True)

    # As the client comes it gzips every request, which the API refuses in words.
    with ClusterServiceClient(base, codec=codec, timeout_ms=20000) as client:
        calls = {
            "call": lambda: client.get_cluster(message("GetClusterRequest")()),
            "stream": lambda: next(iter(client.watch_cluster(message("WatchClusterRequest")()))),
        }
        for what, call in calls.items():
            try:
                call()
                print(f"compressed {what}: taken", flush=True)
            except ConnectError as e:
                print(f"compressed {what}: {e.code.value}: {e.message}", flush=True)


if __name__ == "__main__":
    main()
