// The Node.js peer of the paired benchmark (bench/node_peer.sh): what a user would write instead
// of the service for its main job. A grpc-js server answers Ping and AddActionLog; each add is
// stored with one insert through a mysql2 pool of 64 connections, whose execute() keeps the
// prepared statement of each connection for the next call.
//
//   node server.js --proto api/proto/action.proto --data-source 'user:pw@tcp(127.0.0.1:P)/db'
//                  [--port 0]
//
// Prints "listening on 127.0.0.1:PORT" once it serves; stops on SIGTERM or SIGINT.
'use strict';

const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const mysql = require('mysql2');

function options(argv) {
  const found = { port: '0' };
  for (let i = 2; i + 1 < argv.length; i += 2) found[argv[i].replace(/^--/, '')] = argv[i + 1];
  if (!found.proto || !found['data-source']) {
    console.error('usage: server.js --proto FILE --data-source DSN [--port N]');
    process.exit(2);
  }
  return found;
}

// "user:password@tcp(host:port)/database", the form the benchmark's MariaDB prints.
function connectionOf(dataSource) {
  const parts = /^([^:@]*):(.*)@tcp\(([^:()]+):(\d+)\)\/(\w+)$/.exec(dataSource);
  if (!parts) throw new Error('data source not understood: ' + dataSource);
  return { user: parts[1], password: parts[2], host: parts[3], port: Number(parts[4]),
           database: parts[5] };
}

const INSERT =
    'insert into `action` (`id`,`subject_id`,`subject_name`,`subject_description`,' +
    '`subject_type`,`ip`,`subject_action`,`object_id`,`object_name`,`object_description`,' +
    '`request_url`,`execute_date`) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)';

function main() {
  const opts = options(process.argv);
  const pool = mysql.createPool({ ...connectionOf(opts['data-source']), connectionLimit: 64,
                                  maxIdle: 64, charset: 'utf8mb4_general_ci' });
  const definition = protoLoader.loadSync(opts.proto, { keepCase: true, defaults: true });
  const service = grpc.loadPackageDefinition(definition).action.Action.service;

  const server = new grpc.Server();
  server.addService(service, {
    Ping: (call, callback) => callback(null, {}),
    AddActionLog: (call, callback) => {
      const r = call.request;
      pool.execute(INSERT, [r.id, r.subjectId, r.subjectName, r.subjectDescription, r.subjectType,
                            r.ip, r.subjectAction, r.objectId, r.objectName, r.objectDescription,
                            r.requestUrl, r.executeDate],
                   (error) => {
                     if (error) callback({ code: grpc.status.UNKNOWN, details: error.message });
                     else callback(null, {});
                   });
    },
  });
  server.bindAsync('127.0.0.1:' + opts.port, grpc.ServerCredentials.createInsecure(),
                   (error, port) => {
                     if (error) {
                       console.error(error.message);
                       process.exit(1);
                     }
                     console.log('listening on 127.0.0.1:' + port);
                   });
  const stop = () => server.tryShutdown(() => pool.end(() => process.exit(0)));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main();
